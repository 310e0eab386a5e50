"""The viewer's page in a real browser (Debian's chromium driven by selenium, headless).

Each test saves a screenshot under build/viewer-screenshots/ for a person to
look at. The browser runs without the sanitizer run's LD_PRELOAD: the
preloaded runtime is for the interpreter, not for chromium.
"""

import json
import os
import shutil
import struct
import time
from pathlib import Path

import pytest

from nimbrel_reader.viewer.data import ViewData
from nimbrel_reader.viewer.server import ViewServer
from tests.pml_payloads_other import reg_query_value_payload, value_partial_info
from tests.pml_writer import FILE_SYSTEM, REGISTRY, Module, PmlWriter, filetime, fs_payload

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BROWSER = os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)
if not BROWSER and os.environ.get("CI") == "true":  # on CI a missing browser fails the suite, never skips it
    pytest.fail("CI=true, but chromium and chromium-driver are not installed (make test installs them)",
                pytrace=False)

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SHOTS = ROOT / "build" / "viewer-screenshots"

pytestmark = pytest.mark.skipif(not BROWSER,
                                reason="chromium and chromium-driver are not installed (make test installs them)")

BIG = 1_000_000

HOSTILE = [
    "<img src=x onerror=alert(1)>",
    "</script><script>alert(2)</script>",
    "javascript:alert(3)",
]
HOSTILE_NAME = HOSTILE[0]
HOSTILE_COMMAND = f"{HOSTILE[1]} <a href=\"{HOSTILE[2]}\">x</a>"
HOSTILE_PATH = f"C:\\{HOSTILE[0]}\\{HOSTILE[1]}"
HOSTILE_KEY = f"HKCU\\{HOSTILE[2]}"
HOSTILE_DATA = f"<a href='{HOSTILE[2]}'>{HOSTILE[0]}</a>"


@pytest.fixture(scope="session")
def big_log(tmp_path_factory):
    """A log of a million mixed events, written once per session with the benchmarks' fast writer."""
    from bench.biglog import write_big_log

    return write_big_log(tmp_path_factory.mktemp("viewer") / "big.pml", BIG)


def small_log():
    """Two processes with modules and stacks inside them, and hostile texts in every place a log has text."""
    w = PmlWriter()
    t0 = filetime(2024, 7, 1, 10, 0, 0)
    w.add_process(1, process_id=300, process_name="tool.exe", image_path="C:\\tools\\tool.exe",
                  command_line="tool.exe --scan", user="LAB\\analyst", integrity="High",
                  modules=[Module(0x140000000, 0x20000, "C:\\tools\\tool.exe"),
                           Module(0x7FFB00000000, 0x1F0000, "C:\\Windows\\System32\\ntdll.dll")])
    w.add_process(2, process_id=666, parent_process_index=1, process_name=HOSTILE_NAME,
                  image_path=f"C:\\{HOSTILE[1]}.exe", command_line=HOSTILE_COMMAND, user=HOSTILE[2],
                  integrity=HOSTILE[0], company=HOSTILE[1], description=HOSTILE[2],
                  modules=[Module(0x400000, 0x1000, f"C:\\{HOSTILE[0]}.dll")])
    for i in range(40):
        w.add_event(process_index=1, tid=7, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + i * 10**7,
                    details=fs_payload(f"C:\\data\\{i}.bin", pvoid=w.pvoid),
                    stack=[0x140001230 + i, 0x7FFB00045678, 0xFFFFF80000001000])
    for i in range(4):
        w.add_event(process_index=2, tid=8, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + (40 + i) * 10**7,
                    details=fs_payload(HOSTILE_PATH, pvoid=w.pvoid), stack=[0x400010])
        w.add_event(process_index=2, tid=8, event_class=REGISTRY, operation=5, timestamp=t0 + (40 + i) * 10**7 + 1,
                    details=reg_query_value_payload(2, length=144, path=HOSTILE_KEY),
                    extra=value_partial_info(1, HOSTILE_DATA.encode("utf-16-le") + b"\0\0"))
    return w


def _serve(path):
    data = ViewData(str(path), threads=2)
    server = ViewServer(data)
    server.serve_in_thread()
    return server


@pytest.fixture(scope="module")
def big_server(big_log):
    server = _serve(big_log)
    yield server
    server.shutdown()
    server.server_close()
    server.data.close()


@pytest.fixture(scope="module")
def small_server(tmp_path_factory):
    server = _serve(small_log().write(tmp_path_factory.mktemp("viewer") / "small.pml"))
    yield server
    server.shutdown()
    server.server_close()
    server.data.close()


@pytest.fixture(scope="session")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,760",
                "--disable-extensions", "--no-first-run"):
        options.add_argument(arg)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


def wait(driver, condition, timeout=30):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(d))


def open_page(driver, server):
    driver.get(server.url)
    wait(driver, lambda d: d.execute_script("return document.body.dataset.ready === '1'"))
    return driver


def matched(driver):
    return int(driver.find_element(By.ID, "count").get_attribute("data-matched"))


def shot(driver, name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(SHOTS / f"{name}.png"))


def _stable_cell(driver, pos, field):
    from selenium.common.exceptions import StaleElementReferenceException

    def attempt(d):
        try:
            e = d.find_element(By.CSS_SELECTOR, f".row[data-pos='{pos}'] .cell[data-field='{field}']")
            e.is_displayed()
            return e
        except StaleElementReferenceException:
            return False

    return wait(driver, attempt)


def retry(action, tries=40):
    """Runs an action on elements that a redraw may replace meanwhile."""
    from selenium.common.exceptions import StaleElementReferenceException

    for _ in range(tries):
        try:
            return action()
        except (StaleElementReferenceException, IndexError):
            time.sleep(0.05)
    return action()


def click_cell(driver, pos, field, context=False):
    from selenium.common.exceptions import StaleElementReferenceException

    for _ in range(20):
        try:
            e = _stable_cell(driver, pos, field)
            text = e.text
            if context:
                ActionChains(driver).context_click(e).perform()
            else:
                e.click()  # redraws the rows: e is gone after this
            return text
        except StaleElementReferenceException:
            time.sleep(0.05)
    raise AssertionError(f"the cell {field} of row {pos} kept being redrawn")


_ROWS_JS = """
return [...document.querySelectorAll('#grid-layer .row')].map(r => {
  const cells = {};
  for (const c of r.querySelectorAll('.cell')) cells[c.dataset.field] = c.textContent;
  return {index: r.dataset.index, selected: r.classList.contains('sel'), cells};
});"""


def text_of(driver, element_id):
    """The text of an element, read in one step (panels are redrawn as answers arrive)."""
    return driver.execute_script("const e = document.getElementById(arguments[0]); return e ? e.textContent : '';",
                                 element_id)


def grid_rows(driver):
    """The rows the grid shows, read in one step (rows are redrawn as data arrives)."""
    return driver.execute_script(_ROWS_JS)


def test_jump_to_event_500000_shows_its_row_as_the_reader_reads_it(browser, big_server):
    d = open_page(browser, big_server)
    assert text_of(d, "count") == f"{BIG:,} of {BIG:,} events"
    # The wheel moves by rows, though a pixel of the scroll bar is dozens of rows here.
    ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(d.find_element(By.ID, "grid")), 0, 210).perform()
    wait(d, lambda d: grid_rows(d)[0]["index"] == "10")  # 210 pixels are 10 rows of 21
    box = d.find_element(By.ID, "goto")
    box.send_keys("500,000", Keys.ENTER)
    row = wait(d, lambda d: [r for r in grid_rows(d) if r["selected"] and r["index"] == "500000"])[0]
    want = big_server.data.log.core.read_events_batch(
        [500000], ["timestamp", "process_name", "pid", "operation", "path", "result"], 0)[0]
    got = row["cells"]
    assert got["time_of_day"] == want["timestamp"].split("T")[1]
    assert (got["process_name"], got["pid"], got["operation"], got["path"], got["result"]) == \
        (want["process_name"], str(want["pid"]), want["operation"], want["path"], want["result"])
    wait(d, lambda d: d.find_element(By.ID, "tab-properties").get_attribute("data-index") == "500000")
    # Keys move the selection: down twice, then End reaches the last event.
    d.find_element(By.ID, "grid").send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='500002']"))
    d.find_element(By.ID, "grid").send_keys(Keys.END)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, f".row.sel[data-index='{BIG - 1}']"))
    assert len(d.find_elements(By.CSS_SELECTOR, ".row")) < 100  # only the visible rows exist
    d.find_element(By.ID, "grid").send_keys(Keys.HOME)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='0']"))
    shot(d, "grid")


@pytest.mark.parametrize("choice", ["Include", "Exclude"])
def test_right_click_on_a_process_filters_to_the_readers_count(browser, big_server, choice):
    d = open_page(browser, big_server)
    name = click_cell(d, 1, "process_name", context=True)
    item = wait(d, lambda d: [e for e in d.find_elements(By.CSS_SELECTOR, "#menu div") if e.text.startswith(choice)])[0]
    item.click()
    leaf = ["process_name", "regex", "^" + name.replace(".", "\\.") + "$"]
    expected_tree = leaf if choice == "Include" else {"NOT": leaf}
    wait(d, lambda d: matched(d) != BIG)
    shown_tree = json.loads(d.find_element(By.ID, "filter-json").get_attribute("value"))
    assert shown_tree == expected_tree
    assert matched(d) == big_server.data.log.count(expected_tree)
    assert text_of(d, "count") == f"{matched(d):,} of {BIG:,} events"
    names = {r["cells"]["process_name"] for r in grid_rows(d)}
    assert (names == {name}) if choice == "Include" else (name not in names)
    shot(d, f"right-click-{choice.lower()}")


def test_drag_across_the_timeline_sets_the_time_window(browser, big_server):
    d = open_page(browser, big_server)
    canvas = d.find_element(By.ID, "timeline")
    wait(d, lambda d: canvas.get_attribute("data-buckets") == "100")
    width = canvas.size["width"]
    ActionChains(d).move_to_element_with_offset(canvas, -width // 4, 0).click_and_hold() \
        .move_by_offset(width // 4, 0).release().perform()
    wait(d, lambda d: d.find_element(By.ID, "t-to").get_attribute("value") != "")
    start = d.find_element(By.ID, "t-from").get_attribute("value")
    end = d.find_element(By.ID, "t-to").get_attribute("value")
    assert start < end
    tree = {"AND": [["timestamp", ">=", start], ["timestamp", "<=", end]]}
    wait(d, lambda d: matched(d) != BIG)
    assert matched(d) == big_server.data.log.count(tree)
    assert BIG // 5 < matched(d) < BIG // 3  # about a quarter of the events
    first = _stable_cell(d, 0, "time_of_day").text
    assert first >= start.split("T")[1]
    shot(d, "timeline-window")


def test_properties_show_every_field_the_detail_members_and_the_resolved_stack(browser, small_server):
    d = open_page(browser, small_server)
    click_cell(d, 3, "path")
    wait(d, lambda d: d.find_element(By.ID, "tab-properties").get_attribute("data-index") == "3")
    stack = d.execute_script("return [...document.querySelectorAll('#prop-stack tr')].slice(1)"
                             ".map(tr => [...tr.cells].map(td => td.textContent))")
    assert [row[1] for row in stack] == ["tool.exe+0x1233", "ntdll.dll+0x45678", "0xfffff80000001000"]
    assert stack[1][3] == "C:\\Windows\\System32\\ntdll.dll"
    process = text_of(d, "prop-process")
    assert "tool.exe --scan" in process and "LAB\\analyst" in process and "High" in process
    detail = text_of(d, "prop-detail")
    assert "Desired Access" in detail
    fields = text_of(d, "tab-properties")
    assert "C:\\data\\3.bin" in fields and "Authentication ID" in fields
    shot(d, "properties")


def no_injection(driver):
    """Nothing the log's texts hold became an element, ran, or opened a dialog."""
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text
    assert driver.execute_script("return document.querySelectorAll('img, a, iframe, object, embed').length") == 0
    scripts = driver.execute_script("return [...document.scripts].map(s => s.getAttribute('src'))")
    assert scripts == ["viewer.js"]


def test_hostile_texts_show_as_text_everywhere_and_create_nothing(browser, small_server):
    d = open_page(browser, small_server)
    # The whole text at once: keys typed further apart than the filter's
    # pause would run a filter for each part, and the last one, answering
    # after the click below, would select its first row again.
    d.execute_script("const q = document.getElementById('q-process_name'); q.value = arguments[0];"
                     "q.dispatchEvent(new Event('input'));", "^<img")
    wait(d, lambda d: matched(d) == 8)
    rows = [r["cells"] for r in grid_rows(d)]
    assert {r["process_name"] for r in rows} == {HOSTILE_NAME}
    assert {r["path"] for r in rows} == {HOSTILE_PATH, HOSTILE_KEY}
    assert any(HOSTILE_DATA in r["detail"] for r in rows)
    no_injection(d)
    # properties of the registry event: the detail data and the process's texts
    click_cell(d, [r["path"] for r in rows].index(HOSTILE_KEY), "path")
    wait(d, lambda d: HOSTILE_DATA in text_of(d, "prop-detail"))
    assert HOSTILE_COMMAND in text_of(d, "prop-process")
    assert HOSTILE[0] in text_of(d, "tab-properties")  # module path and integrity
    no_injection(d)
    # right-click menu, process tree (with tooltips) and summaries
    click_cell(d, 0, "path", context=True)
    assert HOSTILE_PATH in text_of(d, "menu")
    d.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    d.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='summary']").click()
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#tab-summary table[data-table='registry']"))
    summary = text_of(d, "tab-summary")
    assert HOSTILE_PATH in summary and HOSTILE_KEY in summary and f"{HOSTILE_NAME} (666)" in summary
    d.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='processes']").click()
    proc = wait(d, lambda d: d.execute_script(
        "const p = document.querySelector(\".proc[data-process-index='2']\"); return p && [p.textContent, p.title];"))
    assert HOSTILE_NAME in proc[0] and HOSTILE_COMMAND in proc[1]
    no_injection(d)
    shot(d, "hostile-texts")
    # and a click in the summary filters to the hostile process, exactly
    d.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='summary']").click()
    retry(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#tab-summary table[data-table='process'] tr.click")
                   if HOSTILE_NAME in r.text][0].click())
    wait(d, lambda d: "666" in d.find_element(By.ID, "filter-json").get_attribute("value"))
    wait(d, lambda d: matched(d) == 8)
    no_injection(d)
