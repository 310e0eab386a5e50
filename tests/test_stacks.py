"""The "stack" field: return addresses resolved to module+offset with the modules of the event's process."""

import csv
import json

import pytest

import nimbrel_reader
from nimbrel_reader.fields import resolve_fields
from nimbrel_reader.stacks import module_name
from tests.pml_writer import FILE_SYSTEM, Module, PmlWriter, fs_payload
from tests.test_cli import run_script

NTDLL = 0x7FFB_1A2B_0000
APP = 0x7FF6_0000_0000


def stack_log():
    """Process 1 has three modules (listed out of address order); process 2 one; process 3 none."""
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="app.exe", modules=[
        Module(NTDLL, 0x1F8000, "C:\\Windows\\System32\\NTDLL.dll"),
        Module(APP, 0x38000, "C:\\app\\app.exe"),
        Module(0x1000, 0x100, "=evil.dll"),
    ])
    w.add_process(2, process_id=200, process_name="other.exe", modules=[Module(0x5000_0000, 0x1000, "/opt/x/libx.so")])
    w.add_process(3, process_id=300, process_name="bare.exe")
    stacks = [
        [NTDLL + 0x1234, APP, APP + 0x37FFF, APP + 0x38000, 0x5000_0010, 0x1000, 2**64 - 1],
        [0x5000_0010, NTDLL],
        [APP + 0x10],
        [],
    ]
    for i, (process, stack) in enumerate(zip((1, 2, 3, 1), stacks)):
        w.add_event(process_index=process, tid=i, event_class=FILE_SYSTEM, operation=20,
                    details=fs_payload("C:\\x", pvoid=w.pvoid), stack=stack)
    return w


EXPECTED = [
    ["NTDLL.dll+0x1234", "app.exe+0x0", "app.exe+0x37fff", "0x7ff600038000", "0x50000010", "=evil.dll+0x0",
     "0xffffffffffffffff"],
    ["libx.so+0x10", "0x7ffb1a2b0000"],  # only the modules of the event's own process
    ["0x7ff600000010"],                  # a process without modules
    [],
]


@pytest.fixture
def log_path(write_log):
    return write_log(stack_log())


def test_stack_field_resolves_each_frame_in_order(log_path):
    with nimbrel_reader.open(log_path) as log:
        rows = list(log.events(["stack", "pid"]))
        assert [list(r) for r in rows] == [["event_index", "stack", "pid"]] * 4  # only the keys asked for
        assert [r["stack"] for r in rows] == EXPECTED
        assert [log.stack(i) for i in range(4)] == EXPECTED
        both = next(log.events(["stacktrace", "stack"]))
        assert len(both["stack"]) == len(both["stacktrace"])
        assert log.stack_resolver() is log.stack_resolver()  # built once per log
        with pytest.raises(IndexError):
            log.stack(4)


def test_stack_is_not_part_of_all(log_path, tmp_path):
    assert "stack" not in resolve_fields("all") and "stacktrace" in resolve_fields("all")
    with nimbrel_reader.open(log_path) as log:
        assert "stack" not in next(log.events("all"))
        log.export(tmp_path / "all.csv", "csv", fields="all")
        header = next(csv.reader((tmp_path / "all.csv").open(encoding="utf-8")))
        assert "Stack" not in header and "Stack Trace" in header


def test_stack_in_exports(log_path, tmp_path):
    with nimbrel_reader.open(log_path) as log:
        log.export(tmp_path / "s.csv", "csv", fields=["stack"])
        log.export(tmp_path / "raw.csv", "csv", fields=["stack"], raw=True)
        log.export(tmp_path / "s.jsonl", "jsonl", fields=["stack"])
    cells = [row[0] for row in csv.reader((tmp_path / "s.csv").open(encoding="utf-8"))][1:]
    assert cells[1] == "libx.so+0x10 0x7ffb1a2b0000"
    raw = [row[0] for row in csv.reader((tmp_path / "raw.csv").open(encoding="utf-8"))][1:]
    assert raw == [" ".join(frames) for frames in EXPECTED]
    lines = (tmp_path / "s.jsonl").read_text().splitlines()
    assert [json.loads(line)["stack"] for line in lines] == EXPECTED


def test_stack_in_arrow(log_path):
    pa = pytest.importorskip("pyarrow")
    with nimbrel_reader.open(log_path) as log:
        table = log.to_arrow(["stack"])
    assert table.schema.field("stack").type == pa.list_(pa.string())
    assert table["stack"].to_pylist() == EXPECTED


@pytest.mark.parametrize("path, name", [("C:\\Windows\\System32\\ntdll.dll", "ntdll.dll"), ("/usr/lib/libc.so.6", "libc.so.6"),
                                        ("kernel32.dll", "kernel32.dll"), ("C:\\dir\\", ""), ("", "")])
def test_module_names(path, name):
    assert module_name(path) == name


def resolver_of(write_log, modules, is_64bit=True):
    """The stack resolver of a log whose process 1 has these (base, size, path) modules."""
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_id=100, process_name="app.exe", modules=[Module(b, n, p) for b, n, p in modules])
    log = nimbrel_reader.open(write_log(w))
    return log, log.stack_resolver()


def test_overlapping_modules_of_a_damaged_log(write_log):
    # Nested modules: the frame goes to the highest base that still holds it.
    log, r = resolver_of(write_log, [(0x1000, 0x10000, "outer.dll"), (0x2000, 0x100, "inner.dll"),
                                     (0x3000, 0, "empty.dll")])
    with log:
        assert r.frames(1, [0x2010, 0x3010, 0x10FFF, 0x11000]) == ["inner.dll+0x10", "outer.dll+0x2010",
                                                                   "outer.dll+0xffff", "0x11000"]


def test_many_nested_modules_resolve_exactly(write_log):
    # 20,000 one-byte modules inside one large one (a damaged log): each
    # address still finds its owner, by one search per frame.
    modules = [(0x1000 + i, 1, f"m{i}.dll") for i in range(20_000)]
    modules.append((0x1000, 0x100_0000, "outer.dll"))
    log, r = resolver_of(write_log, modules)
    with log:
        frames = r.frames(1, list(range(0x1000 + 19_998, 0x1000 + 20_000 + 20_000)))
        assert frames[:3] == ["m19998.dll+0x0", "m19999.dll+0x0", "outer.dll+0x4e20"]
        assert len(frames) == 20_002 and r.frames(1, [0x1001000, 0x0FFF]) == ["0x1001000", "0xfff"]
        assert r.frames(1, [2**64 - 1]) == ["0xffffffffffffffff"]


@pytest.mark.parametrize("is_64bit, kernel", [(True, 0xFFFF_F800_0000_0000), (False, 0x8200_0000)])
def test_kernel_frames_resolve_with_the_system_processes_drivers(write_log, is_64bit, kernel):
    # Drivers are listed under the System process; a kernel-mode frame of any
    # process that its own modules do not hold is resolved with them. A
    # user-mode frame is not, and the process's own modules come first.
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(0, process_id=4, process_name="System",
                  modules=[Module(kernel, 0x10000, "\\SystemRoot\\System32\\drivers\\fltmgr.sys"),
                           Module(0x1000, 0x1000, "user.dll")])
    w.add_process(1, process_id=100, process_name="app.exe", modules=[Module(kernel + 0x8000, 0x100, "own.sys")])
    w.add_process(2, process_id=200, process_name="bare.exe")
    stack = [kernel + 0x10, kernel + 0x8010, 0x1010, kernel + 0x20000]
    for process in (1, 2, 0):
        w.add_event(process_index=process, event_class=FILE_SYSTEM, operation=20,
                    details=fs_payload("C:\\x", pvoid=w.pvoid), stack=stack)
    with nimbrel_reader.open(write_log(w)) as log:
        got = [row["stack"] for row in log.events(["stack"])]
    far = f"0x{kernel + 0x20000:x}"
    assert got == [["fltmgr.sys+0x10", "own.sys+0x10", "0x1010", far],
                   ["fltmgr.sys+0x10", "fltmgr.sys+0x8010", "0x1010", far],
                   ["fltmgr.sys+0x10", "fltmgr.sys+0x8010", "user.dll+0x10", far]]


def test_stack_command(log_path):
    result = run_script("stack", log_path, "0")
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.splitlines()
    assert [line.split()[1] for line in lines] == EXPECTED[0]
    assert lines[0].split() == ["0", "NTDLL.dll+0x1234", "0x7ffb1a2b1234"]  # as CSV and tables write addresses
    as_json = json.loads(run_script("stack", log_path, "1", "--json").stdout)
    assert as_json == {"event_index": 1, "stack": EXPECTED[1], "stacktrace": [0x5000_0010, NTDLL]}
    missing = run_script("stack", log_path, "4")
    assert missing.returncode == 1 and "no event 4" in missing.stderr
