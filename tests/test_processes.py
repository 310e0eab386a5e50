"""The strings and process tables, as listed through processes() and process_modules()."""

import struct

import pytest

from tests.pml_writer import FILETIME_UNIX_EPOCH, Module, PmlWriter, filetime


@pytest.fixture(params=[True, False], ids=["64bit", "32bit"])
def is_64bit(request):
    return request.param


def test_process_and_module_fields(open_log, is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    start = filetime(2022, 6, 18, 4, 26, 40, ticks=123)
    base = 0x7FF6_1234_0000 if is_64bit else 0x7712_0000
    w.add_process(
        9, process_id=4242, parent_process_id=600, parent_process_index=3, authentication_id=0x1_0000_03E7,
        session_number=2, start_time=start, end_time=0, is_virtualized=1, is_64bit=0, integrity="High",
        user="DOM\\user", process_name="cmd.exe", image_path="C:\\Windows\\cmd.exe", command_line="cmd /c dir",
        company="Microsoft", version="10.0", description="Command Processor",
        modules=[Module(base, 0x1000, "C:\\a.dll", "1.0", "Acme", "A", 0x12345678), Module(base + 0x10000, 2, "C:\\b.dll")],
    )
    w.add_process(3, process_id=600, process_name="services.exe", start_time=FILETIME_UNIX_EPOCH)
    r = open_log(w)
    procs = r.processes(0)
    assert [p["process_index"] for p in procs] == [3, 9]
    assert procs[1] == {
        "process_index": 9, "pid": 4242, "parent_pid": 600, "parent_process_index": 3,
        "authentication_id": 0x1_0000_03E7, "session": 2, "start_time": "2022-06-18T04:26:40.0000123",
        "end_time": "0", "virtualized": 1, "is_64_bit": False, "integrity": "High", "user": "DOM\\user",
        "process_name": "cmd.exe", "image_path": "C:\\Windows\\cmd.exe", "command_line": "cmd /c dir",
        "company": "Microsoft", "version": "10.0", "description": "Command Processor",
    }
    assert list(procs[1]) == list(procs[0])  # key order fixed
    assert procs[0]["start_time"] == str(FILETIME_UNIX_EPOCH)
    assert r.processes(3600)[1]["start_time"] == "2022-06-18T05:26:40.0000123"
    assert r.processes(3600)[0]["start_time"] == str(FILETIME_UNIX_EPOCH)
    assert r.process_modules(9) == [
        {"base_address": base, "size": 0x1000, "path": "C:\\a.dll", "version": "1.0", "company": "Acme",
         "description": "A", "timestamp": 0x12345678},
        {"base_address": base + 0x10000, "size": 2, "path": "C:\\b.dll", "version": "", "company": "",
         "description": "", "timestamp": 0},
    ]
    assert r.process_modules(3) == []
    with pytest.raises(IndexError, match="^process_index 4242 not found$"):
        r.process_modules(4242)


def test_trimming_rules(open_log):
    w = PmlWriter()
    w.add_process(1, command_line="  cmd.exe /c x \r\n", user="  lead \t", process_name="a.exe  ",
                  modules=[Module(path=" m.dll ")])
    r = open_log(w)
    p = r.processes(0)[0]
    assert p["command_line"] == "cmd.exe /c x"
    assert p["user"] == "  lead"
    assert p["process_name"] == "a.exe"
    assert r.process_modules(1)[0]["path"] == " m.dll "  # module texts are not trimmed


def test_duplicate_process_index_keeps_the_last(open_log):
    w = PmlWriter()
    w.add_process(5, process_name="first.exe")
    w.add_process(5, process_name="second.exe")
    assert [p["process_name"] for p in open_log(w).processes(0)] == ["second.exe"]


def test_string_indices_and_entries(open_log):
    w = PmlWriter()
    w.add_process(1, process_name="ok.exe")
    p = w.add_process(2)
    # Index equal to the number of strings: empty, the process is still stored.
    p.string_index_overrides["image_path"] = 10_000
    # An entry of length 6 whose second unit is 0 gives one character.
    p.string_index_overrides["user"] = w.add_string(struct.pack("<I", 6) + "a\0b".encode("utf-16-le"))
    # A length with an odd byte ignores the last byte.
    p.string_index_overrides["company"] = w.add_string(struct.pack("<I", 5) + "xy".encode("utf-16-le") + b"z")
    # A length that runs past the region leaves the entry empty.
    p.string_index_overrides["version"] = w.add_string(struct.pack("<I", 0x7FFFFFFF) + b"zz")
    procs = open_log(w).processes(0)
    assert procs[1]["image_path"] == ""
    assert procs[1]["user"] == "a"
    assert procs[1]["company"] == "xy"
    assert procs[1]["version"] == ""


def test_zero_strings(open_log):
    w = PmlWriter()
    w.add_process(1, process_name="x")
    w.string_count = 0
    assert open_log(w).processes(0)[0]["process_name"] == ""


def test_module_count_limits(open_log, is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, module_count=100_001, modules=[Module(path="C:\\a.dll")])
    w.add_process(2, module_count=100_000, modules=[Module(0x1000, 7, "C:\\b.dll")])
    r = open_log(w)
    assert r.process_modules(1) == []
    mods = r.process_modules(2)
    assert len(mods) == 100_000
    assert mods[0]["path"] == "C:\\b.dll" and mods[0]["base_address"] == 0x1000
    # Records past the region read as zeros and empty texts but still count.
    assert mods[-1] == {"base_address": 0, "size": 0, "path": "", "version": "", "company": "", "description": "",
                        "timestamp": 0}


def test_process_record_at_region_end_is_skipped(write_log):
    from nimbrel_reader import NimbrelReaderCore

    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    w.add_process(2, process_name="b.exe")
    data = w.build()
    region = w.layout["process_table_offset"]
    size = w.layout["strings_table_offset"] - region
    # The second record's offset: equal to the region size (skipped).
    data = PmlWriter.patch(data, region + 4 + 8 + 4, struct.pack("<I", size))
    r = NimbrelReaderCore(write_log(data))
    assert [p["process_name"] for p in r.processes(0)] == ["a.exe"]
    # Offset just before the end: fields that run past read as 0 / empty.
    data = PmlWriter.patch(data, region + 4 + 8 + 4, struct.pack("<I", size - 6))
    r = NimbrelReaderCore(write_log(data))
    assert len(r.processes(0)) == 2


def test_processes_sorted_and_repeatable(open_log):
    w = PmlWriter()
    for idx in (900, 3, 77, 12, 4_000_000_000, 0):
        w.add_process(idx, process_id=idx % 1000)
    r = open_log(w)
    first = r.processes(0)
    assert [p["process_index"] for p in first] == [0, 3, 12, 77, 900, 4_000_000_000]
    assert r.processes(0) == first
