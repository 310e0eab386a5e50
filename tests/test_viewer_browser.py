"""The viewer's page in a real browser (Debian's chromium driven by selenium, headless).

Each test saves a screenshot under build/viewer-screenshots/ for a person to
look at. The browser runs without the sanitizer run's LD_PRELOAD: the
preloaded runtime is for the interpreter, not for chromium.
"""

import json
import os
import re
import shutil
import struct
import time
from pathlib import Path

import pytest

from nimbrel_reader.viewer.data import ViewData
from nimbrel_reader.viewer.server import ViewServer
from nimbrel_reader.viewer.settings import Settings
from tests.pml_payloads_other import reg_query_value_payload, value_partial_info
from tests.pml_writer import FILE_SYSTEM, REGISTRY, Module, PmlWriter, filetime, fs_payload
from tests.test_viewer_data import shown_log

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


def _serve(path, settings=None):
    """A viewer of the log, serving in a thread; what it remembers goes to `settings` (a file), never to ~."""
    data = ViewData(str(path), threads=2)
    settings = Settings(str(settings or Path(path).with_suffix(".settings.json")))
    server = ViewServer(data, settings=settings)
    server.serve_in_thread()
    return server


def _stop(server):
    server.shutdown()
    server.server_close()
    server.data.close()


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


# ---------------------------------------------------------------- the tools of a day's work

ACCESS_DENIED = 0xC0000022
NAME_NOT_FOUND = 0xC0000034
SPOOFED = "invoice\u202efdp.exe"  # shows as "invoiceexe.pdf" when the override acts


def desk_log():
    """Four processes (a parent, its child and grandchild, and a stranger) with 80 events a second apart,
    some failing; a running process, an ended one, and a name with a direction override."""
    w = PmlWriter()
    t0 = filetime(2024, 7, 1, 10, 0, 0)
    w.add_process(1, process_id=100, process_name="explorer.exe", start_time=t0 - 10**8)
    w.add_process(2, process_id=200, parent_process_id=100, parent_process_index=1, process_name="cmd.exe",
                  start_time=t0, end_time=t0 + 70 * 10**7)
    w.add_process(3, process_id=300, parent_process_id=200, parent_process_index=2, process_name=SPOOFED,
                  start_time=t0 + 10**7)
    w.add_process(4, process_id=400, process_name="svc\u200bhost.exe", start_time=t0 - 10**8)
    for i in range(80):
        w.add_event(process_index=1 + i % 4, tid=10 + i % 4, event_class=FILE_SYSTEM if i % 5 else REGISTRY,
                    operation=20 if i % 5 else 5, timestamp=t0 + i * 10**7,
                    result=(0, ACCESS_DENIED, 0, NAME_NOT_FOUND)[i % 4 if i % 3 == 0 else 0],
                    details=fs_payload(f"C:\\work\\file{i:02d}.txt", pvoid=w.pvoid) if i % 5 else
                    reg_query_value_payload(2, length=144, path=f"HKLM\\Software\\key{i:02d}"),
                    extra=b"" if i % 5 else value_partial_info(1, "v".encode("utf-16-le") + b"\0\0"))
    return w


@pytest.fixture
def desk(tmp_path):
    """A fresh viewer of the desk log (each test starts with nothing remembered)."""
    server = _serve(desk_log().write(tmp_path / "desk.pml"), tmp_path / "settings.json")
    yield server
    _stop(server)


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def rules_tree(driver):
    return json.loads(driver.find_element(By.ID, "filter-json").get_attribute("value") or "null")


def tab(driver, name):
    driver.find_element(By.CSS_SELECTOR, f"#tabs button[data-tab='{name}']").click()


_PROC_JS = """
const line = [...document.querySelectorAll('.proc')].find(p => p.querySelector('.pname').textContent.endsWith(arguments[0]));
if (!line) return null;
return arguments[1] ? line.querySelector(arguments[1]) : {text: line.textContent, title: line.title};"""


def proc_line(driver, pid, part=None):
    """The text and title of a process's line in the tree, or the element `part` (a selector) of it."""
    return wait(driver, lambda d: d.execute_script(_PROC_JS, f"({pid})", part))


def click_proc(driver, pid, part):
    retry(lambda: proc_line(driver, pid, part).click())


def test_includes_of_one_field_or_together_excludes_and_and_an_empty_view_says_why(browser, desk):
    d = open_page(browser, desk)
    log = desk.data.log
    tab(d, "processes")
    click_proc(d, 100, ".pname")
    wait(d, lambda d: matched(d) == 20)
    click_proc(d, 400, ".pname")
    tree = wait(d, lambda d: (t := rules_tree(d)) and "OR" in t and t)
    wait(d, lambda d: matched(d) == log.count(tree) == 40)  # either process, not both at once
    # an exclude ANDs: neither this result
    click_cell(d, 0, "result", context=True)
    wait(d, lambda d: [e for e in d.find_elements(By.CSS_SELECTOR, "#menu div") if e.text.startswith("Exclude")])[0].click()
    wait(d, lambda d: "NOT" in json.dumps(rules_tree(d)))
    wait(d, lambda d: matched(d) == log.count(rules_tree(d)))
    assert 0 < matched(d) < 40
    # the panel shows one row per choice; switching a row off drops it from the filter
    tab(d, "filter")
    rows = d.find_elements(By.CSS_SELECTOR, "#rules tr")
    assert len(rows) == 3
    rows[2].find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
    wait(d, lambda d: matched(d) == 40)
    # saved by name, and loaded again after a reset
    d.find_element(By.ID, "saved-name").send_keys("two processes")
    d.find_element(By.ID, "saved-save").click()
    d.find_element(By.ID, "reset").click()
    wait(d, lambda d: matched(d) == 80)
    from selenium.webdriver.support.ui import Select

    Select(d.find_element(By.ID, "saved-list")).select_by_visible_text("two processes")
    d.find_element(By.ID, "saved-load").click()
    wait(d, lambda d: matched(d) == 40)
    # a row that leaves nothing is named
    d.find_element(By.ID, "rule-add").click()
    value = d.find_elements(By.CSS_SELECTOR, "#rules .r-value")[-1]
    value.send_keys("no-such.exe")
    wait(d, lambda d: matched(d) == 0)
    why = wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#why .why-row.culprit"))
    assert any("no-such.exe" in e.text and "matches no event by itself" in e.text for e in why)
    shot(d, "filter-panel-empty-view")


def test_find_walks_the_whole_filtered_log_and_highlights_bookmarks_and_copies(browser, desk):
    d = open_page(browser, desk)
    d.execute_cdp_cmd("Browser.grantPermissions", {"origin": desk.base.rstrip("/").rsplit("/", 1)[0],
                                                   "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    # find in a filtered view: only the view's events, from the selected row on, past the rows the page holds
    js(d, "const q = document.getElementById('q-process_name'); q.value = '^cmd'; q.dispatchEvent(new Event('input'));")
    wait(d, lambda d: matched(d) == 20)
    d.find_element(By.ID, "grid").send_keys(Keys.CONTROL, "f")
    assert js(d, "return document.activeElement.id") == "find"
    d.find_element(By.ID, "find").send_keys("file7", Keys.ENTER)  # file70..file79 of cmd.exe: 73 and 77
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='73']"))
    d.find_element(By.ID, "find").send_keys(Keys.ENTER)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='77']"))
    d.find_element(By.ID, "find").send_keys(Keys.ENTER)
    wait(d, lambda d: "No more" in text_of(d, "find-status"))
    d.find_element(By.ID, "find").send_keys(Keys.SHIFT, Keys.ENTER)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='73']"))
    # a highlight colours the matching rows and hides nothing
    tab(d, "marks")
    d.find_element(By.ID, "highlight-add").click()  # result is ACCESS DENIED
    coloured = wait(d, lambda d: js(d, "return [...document.querySelectorAll('.row[data-highlight]')]"
                                       ".map(r => r.querySelector(\"[data-field='result']\").textContent)"))
    assert set(coloured) == {"ACCESS DENIED"} and matched(d) == 20
    # a bookmark, listed, jumps back
    d.find_element(By.ID, "grid").send_keys(Keys.CONTROL, "b")
    listed = wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#bookmarks tr.click"))
    assert "73" in listed[0].text
    d.find_element(By.ID, "grid").send_keys(Keys.HOME)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-pos='0']"))
    retry(lambda: d.find_elements(By.CSS_SELECTOR, "#bookmarks tr.click")[0].click())
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel.bm[data-index='73']"))
    # copy: the path cell, then this row and the next as tab-separated lines
    click_cell(d, d.execute_script("return Number(document.querySelector('.row.sel').dataset.pos)"), "path")
    d.find_element(By.ID, "grid").send_keys(Keys.CONTROL, "c")
    wait(d, lambda d: js(d, "return document.getElementById('count').dataset.copied") == str(len("C:\\work\\file73.txt")))
    clip = d.execute_async_script("navigator.clipboard.readText().then(arguments[0], e => arguments[0]('!' + e))")
    assert clip == "C:\\work\\file73.txt"
    d.find_element(By.ID, "grid").send_keys(Keys.SHIFT, Keys.ARROW_DOWN)
    d.find_element(By.ID, "grid").send_keys(Keys.CONTROL, Keys.SHIFT, "c")
    wait(d, lambda d: d.execute_async_script("navigator.clipboard.readText().then(arguments[0])").count("\n") == 3)
    lines = d.execute_async_script("navigator.clipboard.readText().then(arguments[0])").splitlines()
    assert lines[0].split("\t")[1] == "Process Name" and "file73" in lines[1] and "file77" in lines[2]
    shot(d, "find-highlight-bookmark")


@pytest.mark.parametrize("format", ["csv", "jsonl", "parquet"])
def test_export_downloads_the_filtered_view_as_the_export_writers_write_it(browser, desk, tmp_path, format):
    if format == "parquet":
        pytest.importorskip("pyarrow")
    d = open_page(browser, desk)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    js(d, "const q = document.getElementById('q-result'); q.value = 'DENIED'; q.dispatchEvent(new Event('input'));")
    wait(d, lambda d: matched(d) == desk.data.log.count(["result", "regex", "DENIED"]))
    d.find_element(By.ID, "export").click()
    d.find_element(By.CSS_SELECTOR, f"#export-menu [data-format='{format}']").click()
    got = wait(d, lambda d: [p for p in downloads.iterdir() if p.suffix == f".{format}"])[0]
    want = tmp_path / f"want.{format}"
    fields = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    desk.data.log.export(want, format, fields, rules_tree(d))
    wait(d, lambda d: got.stat().st_size == want.stat().st_size)
    assert got.read_bytes() == want.read_bytes()


def test_grid_fits_1280_px_resizes_reorders_and_keeps_place_and_keys(browser, desk):
    d = open_page(browser, desk)
    # identifying columns and Detail inside the grid at 1280 px
    edges = js(d, "const g = document.getElementById('grid').getBoundingClientRect();"
                  "const h = document.querySelector(\".hcell[data-field='detail']\").getBoundingClientRect();"
                  "return [h.left, h.right, g.right];")
    assert edges[0] < edges[2] and edges[1] <= edges[2] + 1
    # failed results are marked
    fails = js(d, "return [...document.querySelectorAll(\".cell[data-field='result']\")]"
                  ".map(c => [c.textContent, c.classList.contains('fail')])")
    assert fails and all(flag == (text != "SUCCESS") for text, flag in fails)
    # resize the path column by its edge, then move the PID column after Operation
    head = lambda f: d.find_element(By.CSS_SELECTOR, f".hcell[data-field='{f}']")  # noqa: E731
    width = head("path").size["width"]
    ActionChains(d).click_and_hold(head("path").find_element(By.CSS_SELECTOR, ".grip")).move_by_offset(-60, 0) \
        .release().perform()
    wait(d, lambda d: width - 80 < head("path").size["width"] < width - 40)
    assert _stable_cell(d, 0, "path").size["width"] == head("path").size["width"]
    ActionChains(d).click_and_hold(head("pid")).move_to_element(head("operation")).move_by_offset(10, 0) \
        .release().perform()
    wait(d, lambda d: js(d, "return [...document.querySelectorAll('.hcell')].map(h => h.dataset.field)")[:4]
         == ["time_of_day", "process_name", "operation", "pid"])
    # the selected event stays selected, at its place, across a filter change that keeps it
    click_cell(d, 6, "process_name")
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='6']"))
    js(d, "const q = document.getElementById('q-path'); q.value = 'file'; q.dispatchEvent(new Event('input'));")
    wait(d, lambda d: matched(d) == 64)  # events 0 and 5 (registry keys) are gone, 6 is still there
    sel = wait(d, lambda d: [r for r in grid_rows(d) if r["selected"]])[0]
    assert sel["index"] == "6"
    # arrows after typing in a quick field move the grid's selection
    d.find_element(By.ID, "q-path").send_keys(Keys.ARROW_DOWN)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='7']"))
    # keys: column to the right, exclude its value with x; the menu by keyboard
    js(d, "document.getElementById('grid').focus()")
    d.find_element(By.ID, "grid").send_keys(Keys.HOME, *[Keys.ARROW_LEFT] * 6, Keys.ARROW_RIGHT)  # Process Name
    d.find_element(By.ID, "grid").send_keys("x")
    wait(d, lambda d: rules_tree(d) and "NOT" in json.dumps(rules_tree(d)))
    wait(d, lambda d: matched(d) == desk.data.log.count(rules_tree(d)))
    d.find_element(By.ID, "grid").send_keys(Keys.SHIFT, Keys.F10)
    wait(d, lambda d: not d.find_element(By.ID, "menu").get_attribute("hidden"))
    d.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ENTER)  # the second item: Exclude
    wait(d, lambda d: json.dumps(rules_tree(d)).count("NOT") == 2)
    shot(d, "grid-1280")


def test_choices_are_remembered_by_a_viewer_on_another_port(browser, tmp_path):
    path = desk_log().write(tmp_path / "desk.pml")
    settings = tmp_path / "settings.json"
    first = _serve(path, settings)
    try:
        d = open_page(browser, first)
        # a column less, a width, a saved filter, a highlight and a bookmark
        d.find_element(By.ID, "columns").click()
        d.find_element(By.CSS_SELECTOR, "#chooser input[data-field='pid']").click()
        d.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        tab(d, "marks")
        d.find_element(By.ID, "highlight-add").click()
        click_cell(d, 2, "path")
        d.find_element(By.ID, "grid").send_keys(Keys.CONTROL, "b")
        tab(d, "filter")
        d.find_element(By.ID, "rule-add").click()
        d.find_elements(By.CSS_SELECTOR, "#rules .r-value")[-1].send_keys("cmd")
        wait(d, lambda d: matched(d) == 20)
        d.find_element(By.ID, "saved-name").send_keys("cmd only")
        d.find_element(By.ID, "saved-save").click()
        wait(d, lambda d: settings.exists() and "cmd only" in settings.read_text()
             and "bookmarks" in settings.read_text() and "highlights" in settings.read_text())
    finally:
        _stop(first)
    second = _serve(path, settings)
    try:
        assert second.port != first.port
        d = open_page(browser, second)
        assert "pid" not in js(d, "return [...document.querySelectorAll('.hcell')].map(h => h.dataset.field)")
        assert wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row[data-highlight]"))
        assert text_of(d, "bookmarks").startswith("EventTimeEvent text2")
        assert "cmd only" in text_of(d, "saved-list")
        assert wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.bm[data-index='2']"))
    finally:
        _stop(second)


def test_times_of_day_jump_and_window_and_the_timeline_zooms(browser, desk):
    d = open_page(browser, desk)
    d.find_element(By.ID, "t-from").send_keys("10:00:10", Keys.TAB)
    wait(d, lambda d: d.find_element(By.ID, "t-from").get_attribute("value") == "2024-07-01T10:00:10.0000000")
    d.find_element(By.ID, "t-to").send_keys("+29s", Keys.TAB)
    wait(d, lambda d: matched(d) == 20)  # seconds 10 to 29
    d.find_element(By.ID, "goto-time").send_keys("10:00:15.5", Keys.ENTER)
    wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".row.sel[data-index='16']"))
    d.find_element(By.ID, "t-clear").click()
    wait(d, lambda d: matched(d) == 80)
    canvas = d.find_element(By.ID, "timeline")
    wait(d, lambda d: canvas.get_attribute("data-buckets") == "100")
    whole = canvas.get_attribute("data-first"), canvas.get_attribute("data-last")
    # the wheel zooms in on the time under the pointer
    ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -100).perform()
    wait(d, lambda d: (canvas.get_attribute("data-first"), canvas.get_attribute("data-last")) != whole)
    assert not d.find_element(By.ID, "tl-out").get_attribute("hidden")
    # a drag selects exactly the stretch of time it covers, not whole spans
    width = canvas.size["width"]
    ActionChains(d).move_to_element_with_offset(canvas, -width // 4 + 3, 0).click_and_hold() \
        .move_by_offset(width // 5, 0).release().perform()
    wait(d, lambda d: d.find_element(By.ID, "t-to").get_attribute("value"))
    start = d.find_element(By.ID, "t-from").get_attribute("value")
    end = d.find_element(By.ID, "t-to").get_attribute("value")
    edges = set(js(d, "return S.timeline.edges"))
    assert start < end and start not in edges and end not in edges
    wait(d, lambda d: matched(d) == desk.data.log.count({"AND": [["timestamp", ">=", start], ["timestamp", "<=", end]]}))
    d.find_element(By.ID, "tl-out").click()
    wait(d, lambda d: (canvas.get_attribute("data-first"), canvas.get_attribute("data-last")) == whole)
    shot(d, "time")


def test_process_tree_folds_includes_children_and_shows_only_known_times(browser, desk):
    d = open_page(browser, desk)
    tab(d, "summary")  # the counts come with the summary
    tab(d, "processes")
    wait(d, lambda d: "20 events" in proc_line(d, 200)["text"])
    assert "(300)" in text_of(d, "tab-processes")
    click_proc(d, 100, ".fold")
    wait(d, lambda d: "(300)" not in text_of(d, "tab-processes") and "(200)" not in text_of(d, "tab-processes"))
    click_proc(d, 100, ".fold")
    click_proc(d, 200, ".family")
    wait(d, lambda d: matched(d) == 40)  # cmd.exe and the process it started
    assert "still running" in proc_line(d, 300)["title"]
    assert "ended 2024-07-01T10:01:10" in proc_line(d, 200)["title"]
    click_cell(d, 0, "path")
    wait(d, lambda d: "Ended" in text_of(d, "prop-process"))
    assert " 0" not in text_of(d, "prop-process").split("Ended")[1][:3]
    shot(d, "process-tree")


def test_direction_overrides_and_invisible_characters_are_shown_marked(browser, desk):
    d = open_page(browser, desk)
    names = {r["cells"]["process_name"] for r in grid_rows(d)}
    assert "invoiceU+202Efdp.exe" in names and "svcU+200Bhost.exe" in names
    marks = js(d, "return [...document.querySelectorAll(\".cell[data-field='process_name'] .unsafe\")]"
                  ".map(m => m.textContent)")
    assert set(marks) == {"U+202E", "U+200B"}
    assert "\u202e" not in js(d, "return document.getElementById('grid').innerText")
    shot(d, "unsafe-characters")


def test_the_cookie_goes_to_no_other_port_and_a_stopped_server_is_said(browser, tmp_path):
    import http.server
    import threading

    seen = []

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append((self.path, self.headers.get("Cookie") or ""))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    server = _serve(desk_log().write(tmp_path / "desk.pml"))
    try:
        d = open_page(browser, server)
        for path in ("/", "/api/info", server.prefix.replace("/", "/x", 1)):
            d.get(f"http://127.0.0.1:{other.server_address[1]}{path}")
        assert {"/", "/api/info"} <= {p for p, _ in seen} and not any(server.token in c for _, c in seen)
        d = open_page(browser, server)
    finally:
        other.shutdown()
        other.server_close()
        _stop(server)
    wait(d, lambda d: d.find_element(By.ID, "stopped").is_displayed())
    assert "stopped" in text_of(d, "stopped")
    shot(d, "server-stopped")


@pytest.fixture
def shown(tmp_path):
    server = _serve(shown_log().write(tmp_path / "shown.pml"), tmp_path / "settings.json")
    yield server
    _stop(server)


def menu_item(driver, start):
    return wait(driver, lambda d: [e for e in d.find_elements(By.CSS_SELECTOR, "#menu div")
                                   if e.text.startswith(start)])[0]


def test_detail_is_filtered_as_the_grid_shows_it(browser, shown):
    from selenium.webdriver.support.ui import Select

    d = open_page(browser, shown)
    log = shown.data.log
    # a filter row on Detail matches the text as shown, not its JSON
    tab(d, "filter")
    d.find_element(By.ID, "rule-add").click()
    Select(d.find_element(By.CSS_SELECTOR, "#rules .r-field")).select_by_visible_text("Detail")
    Select(d.find_element(By.CSS_SELECTOR, "#rules .r-rel")).select_by_visible_text("contains")
    d.find_element(By.CSS_SELECTOR, "#rules .r-value").send_keys("Length: 4096")
    wait(d, lambda d: matched(d) == 4)
    assert log.count(["detail", "regex", "Length: 4096"]) == 0  # the JSON text has "Length": 4096
    # every Detail cell is the very text the filter's detail_text field matches
    rows = wait(d, lambda d: len(r := grid_rows(d)) == 4 and r)
    for row in rows:
        text = row["cells"]["detail"]
        assert text.startswith("Length: 4096")
        leaf = ["detail_text", "regex", f"^{re.escape(text)}$"]
        assert log.count({"AND": [["event_index", "==", int(row["index"])], leaf]}) == 1
    # right-click on a Detail cell includes exactly the events showing that text
    d.find_element(By.ID, "reset").click()
    wait(d, lambda d: matched(d) == 12)
    text = click_cell(d, 1, "detail", context=True)
    assert text.startswith("Length: 1460")
    menu_item(d, f"Include: Detail is {text}").click()
    expected = log.count(["detail_text", "regex", f"^{re.escape(text)}$"])
    assert 0 < expected < 12
    wait(d, lambda d: matched(d) == expected)
    tree = rules_tree(d)
    assert tree[0] == "detail_text" and log.count(tree) == expected
    shot(d, "detail-as-shown")


def test_right_click_on_a_network_path_includes_its_numeric_form(browser, shown):
    d = open_page(browser, shown)
    text = click_cell(d, 1, "path", context=True)
    assert text == "desk:49153 -> example.org:https"
    menu_item(d, "Include: Path is 10.0.0.5:49153 -> 93.184.216.34:443").click()
    # events 1 and 7: the same ports and hosts
    wait(d, lambda d: matched(d) == 2)
    rows = wait(d, lambda d: len(shown := grid_rows(d)) == 2 and shown)
    assert [int(r["index"]) for r in rows] == [1, 7]
    click_cell(d, 0, "path", context=True)
    menu_item(d, "Exclude: Path is 10.0.0.5:49153 -> 93.184.216.34:443").click()
    wait(d, lambda d: matched(d) == 0)
