"""Corrupt and crafted logs: bounded memory, no reads outside the file, and
only the documented errors."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

from tests import crafted_logs as crafted
from tests.pml_writer import FILE_SYSTEM, NETWORK, PROCESS, REGISTRY, PmlWriter, fs_payload, registry_payload

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _peak_rss_mb(log_path, code):
    """Runs code (with `r`, the opened reader) in a fresh interpreter; its peak RSS in MB."""
    script = textwrap.dedent(
        f"""
        import resource, sys
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        from nimbrel_reader import NimbrelReaderCore
        try:
            r = NimbrelReaderCore({log_path!r})
        except RuntimeError as e:
            print("error:", e)
            r = None
        if r is not None:
{textwrap.indent(textwrap.dedent(code), ' ' * 12)}
        print("grew_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grew = int(out.stdout.split("grew_kb")[-1])
    return out.stdout, grew / 1024


def _small_log():
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    w.add_event(process_index=1)
    return w


def test_string_count_of_four_billion(write_log):
    w = _small_log()
    w.string_count = 0xFFFFFFFF
    out, grew = _peak_rss_mb(write_log(w), "print(r.processes(0)[0]['process_name'])")
    assert grew < 100
    assert "error" not in out


def test_million_processes_with_100000_modules_each(write_log):
    w = PmlWriter()
    p = w.add_process(1, module_count=100_000)
    w.process_count = 1_000_000
    data = w.build()
    assert len(data) < 2048
    out, grew = _peak_rss_mb(write_log(data), "print(len(r.processes(0)), sum(len(r.process_modules(p['process_index'])) for p in r.processes(0)))")
    assert grew < 100
    assert "error" not in out


def test_million_hosts_claimed(write_log):
    w = _small_log()
    w.host_count = 1_000_000
    out, grew = _peak_rss_mb(write_log(w), "print(r.event_count)")
    assert grew < 100


@pytest.mark.parametrize(
    "event",
    [
        dict(event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\x"), details_size=0xFFFFFFFF),
        dict(event_class=REGISTRY, operation=4, details=registry_payload(4, "K"), extra_offset=0xFFFFFFF0),
        dict(event_class=REGISTRY, operation=4, details=registry_payload(4, "K"), extra=b"\xff" * 8,
             extra_offset=0x7FFFFFFF),
        dict(event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\x"), stack_depth=65535),
        dict(event_class=FILE_SYSTEM, operation=20, details=fs_payload(b"", count=32767)),
        dict(event_class=REGISTRY, operation=0, details=registry_payload(0, "K")[:2] + b"\xff\x7f"),
        dict(event_class=NETWORK, operation=2, details=b"\x07" * 44 + b"\xff" * 8),
        dict(event_class=PROCESS, operation=1, details=b"\xff" * 60),
        dict(event_class=PROCESS, operation=5, details=b"\xff" * 12),
    ],
)
def test_wild_sizes_and_offsets_read_as_empty(open_log, event):
    w = PmlWriter()
    w.add_event(**event)
    rows = open_log(w).read_events_batch([0], ["path", "category", "detail", "stacktrace", "operation"], 0)
    assert set(rows[0]) == {"event_index", "path", "category", "detail", "stacktrace", "operation"}


def test_stack_depth_65535_reads_zeros_past_the_file(open_log):
    w = PmlWriter()
    w.add_event(stack=[1, 2], stack_depth=65535)
    frames = open_log(w).read_events_batch([0], ["stacktrace"], 0)[0]["stacktrace"]
    assert len(frames) == 65535 and frames[:2] == [1, 2] and frames[-1] == 0


@pytest.mark.parametrize("offset", [2**32 + 100, 2**32 - 1, (0xFFFFFFF0, 0xFF)])
def test_event_offsets_far_outside(open_log, offset):
    w = PmlWriter()
    w.add_event()
    w.event_offsets = [offset]
    with pytest.raises(RuntimeError, match="^event 0 has invalid offset$"):
        open_log(w).read_events_batch([0], ["tid"], 0)


# ---------------------------------------------------------------- cost bounded by the file


def _in_child(path, code, timeout=60):
    """Runs code (with `path`, the log, and `nimbrel_reader` imported) in a
    fresh interpreter; its output and its peak RSS growth in MB. The logs are
    small, so nearly all of that growth is anonymous memory."""
    script = textwrap.dedent(
        f"""
        import resource, warnings
        warnings.simplefilter("ignore")
        import nimbrel_reader
        path = {path!r}
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        """
    ) + textwrap.dedent(code) + '\nprint("grew_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)\n'
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Under AddressSanitizer freed memory is held back in a quarantine of
        # 256 MB, which would count as growth.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=timeout,
                         env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout, int(out.stdout.split("grew_kb")[-1]) / 1024


LIST_MODULES = """
r = nimbrel_reader.NimbrelReaderCore(path)
procs = r.processes(0)
mods = [m for p in procs for m in r.process_modules(p["process_index"])]
print(len(procs), len(mods), len({id(m["path"]) for m in mods}), len(mods[0]["path"]) if mods else 0)
"""
LIST_PROCESSES = """
r = nimbrel_reader.NimbrelReaderCore(path)
procs = r.processes(0)
texts = ("integrity", "user", "process_name", "image_path", "command_line", "company", "version", "description")
print(len(procs), len(procs[0]["command_line"]), len({id(procs[0][k]) for k in texts}))
"""


@pytest.mark.parametrize("log, code, printed", [
    # every module names one 100,000-character string: one text, one str
    (lambda: crafted.shared_module_text(), LIST_MODULES, "1 4000 1 100000"),
    (lambda: crafted.shared_module_text(modules=100_000), LIST_MODULES, "1 100000 1 100000"),
    # a million entries of one record with eight long texts: decoded once
    (lambda: crafted.repeated_process_record(), LIST_PROCESSES, "1 100000 1"),
], ids=["4000-modules", "100000-modules", "million-entries-one-record"])
def test_opening_costs_a_small_multiple_of_the_file(write_log, log, code, printed):
    path = write_log(log())
    out, grew = _in_child(path, code, timeout=30)
    assert out.splitlines()[0] == printed
    assert grew < 100 + 20 * os.path.getsize(path) / 2**20


@pytest.mark.parametrize("log, fields", [
    (lambda: crafted.one_record_many_offsets(events=100), ["detail"]),
    (lambda: crafted.deep_stacks(events=600), ["stacktrace"]),
    (lambda: crafted.long_process_texts(events=2_000), ["process_name", "command_line", "user", "description"]),
    (lambda: crafted.short_value_block(), ["detail", "path"]),
], ids=["megabyte-payload", "deep-stacks", "long-process-texts", "short-value-block"])
def test_stream_memory_stays_bounded(write_log, log, fields):
    # Read at once, each of these would take from 600 MB to gigabytes.
    w = log()
    path = write_log(w)
    code = f"""
    with nimbrel_reader.open(path) as log:
        stream = log.events({fields!r})
        print(sum(len(rows) for rows in stream.batches()), stream.skipped_count)
    """
    out, grew = _in_child(path, code)
    assert out.splitlines()[0] == f"{len(w.event_offsets or w.events)} 0"
    assert grew < 256


def test_short_value_blocks_filter_in_linear_time(write_log):
    # Each block once let its data run on to the end of the file.
    path = write_log(crafted.short_value_block())
    out, grew = _in_child(path, 'print(nimbrel_reader.open(path).count(["detail", "regex", "no such text"]))',
                          timeout=30)
    assert out.splitlines()[0] == "0" and grew < 100


def test_decode_costs_follow_the_record(open_log):
    w = PmlWriter()
    w.add_string("T" * 1000)
    w.add_process(1, string_index_overrides={"command_line": 0})
    w.add_event(process_index=1)
    w.add_event(process_index=1, event_class=PROCESS, operation=7, details=b"\0" * 10_000)
    w.add_event(process_index=1, stack_depth=1000)
    w.add_event(process_index=7)
    w.build()
    w.event_offsets = [*w.layout["event_offsets"], 2**32 + 5]
    w.header_overrides[0x234] = ("<I", 5)
    r = open_log(w)
    base, payload, stack, no_process, outside = r.decode_costs([0, 1, 2, 3, 4], ["detail", "stacktrace", "command_line"])
    assert payload > base + 100_000 and stack > base + 40_000 and base > no_process + 4_000
    assert outside == -1
    assert r.decode_costs([-1, 5, 0], []) == [-1, -1, r.decode_costs([0], [])[0]]


def test_overlapping_process_records_are_capped(write_log):
    # 40,000 record offsets 4 bytes apart, each reading a different process
    # index: records that overlap, which no real table has. Decoded in full
    # they would cost hundreds of bytes per byte of the table.
    n = 40_000
    blob_at = 4 + 8 * n
    region = (struct.pack("<I", n) + bytes(4 * n) + struct.pack(f"<{n}I", *(blob_at + 4 * i for i in range(n)))
              + struct.pack(f"<{n + 40}I", *range(1, n + 41)))
    w = PmlWriter()
    w._process_table = lambda: region
    path = write_log(w)
    code = """
    indices = [p["process_index"] for p in nimbrel_reader.NimbrelReaderCore(path).processes(0)]
    print(len(indices), indices[:3])
    """
    out, grew = _in_child(path, code, timeout=30)
    kept = len(region) // 32 + 10_000
    assert out.splitlines()[0] == f"{kept} [1, 2, 3]"  # the first records of the table, not all 40,000
    assert grew < 100 + 20 * os.path.getsize(path) / 2**20


@pytest.mark.parametrize("log, fields", [
    (lambda: crafted.one_record_many_offsets(events=300), ["detail"]),
    (lambda: crafted.deep_stacks(events=3_000), ["stacktrace"]),
    (lambda: crafted.long_process_texts(events=4_000), ["process_name", "command_line", "user", "description"]),
    (lambda: crafted.short_value_block(), ["detail", "path"]),
], ids=["megabyte-payload", "deep-stacks", "long-process-texts", "short-value-block"])
@pytest.mark.parametrize("threads", [1, 2])
def test_columnar_memory_stays_bounded(write_log, log, fields, threads):
    # Decoded whole, each of these would take from 300 MB to gigabytes; a
    # batch of columns ends early when its texts grow large, and the batches
    # held ahead are bounded by their bytes.
    w = log()
    path = write_log(w)
    code = f"""
    import pyarrow
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with nimbrel_reader.open(path) as log:
        scan = log.scan({fields!r}, threads={threads})
        rows = sum(batch.num_rows for batch in scan.batches())
    print(rows, scan.skipped_count)
    base += before - base  # pyarrow's own import is not the reader's
    """
    out, grew = _in_child(path, code)
    assert out.splitlines()[0] == f"{len(w.event_offsets or w.events)} 0"
    assert grew < BUDGET_MB


# ---------------------------------------------------------------- every batch path within the byte budget

#: What decoding may add to the memory of opening a log, on any log.
BUDGET_MB = 256


@pytest.fixture(scope="module")
def budget_logs(tmp_path_factory):
    """A Process Start whose environment is a megabyte, at 600 offsets, and a process name of two million
    characters shown by 150 events."""
    tmp = tmp_path_factory.mktemp("budget")
    return [crafted.one_record_many_offsets(events=600).write(str(tmp / "environment.pml")),
            crafted.long_process_name().write(str(tmp / "name.pml"))]


@pytest.mark.skipif("NIMBREL_EXPECT_EXTENSION" in os.environ, reason="memory figures of a plain build")
@pytest.mark.parametrize("batch_path", list(crafted.BATCH_PATHS))
def test_every_batch_path_stays_within_the_byte_budget(budget_logs, tmp_path, batch_path):
    # Each row of these logs shows a megabyte or two of text from one record;
    # read a row group, window or batch at a time by its count of rows, each
    # path took from 700 MB to several GB.
    for log in budget_logs:
        assert os.path.getsize(log) <= 4 * 2**20
    code = crafted.BUDGET_PRELUDE + textwrap.dedent(crafted.BATCH_PATHS[batch_path])
    out, grew = _in_child((budget_logs, str(tmp_path)), code, timeout=120)
    assert out.splitlines()[:2] in (["600", "150"], ["100", "100"], ["600 True", "150 True"])
    assert grew < BUDGET_MB


def test_a_record_at_many_offsets_is_searched_once_per_slice(write_log):
    # 10,000 offsets at one record with a megabyte of detail: searched once
    # per offset, this count took 40 s and more.
    path = write_log(crafted.one_record_many_offsets(events=10_000))
    code = """
    with nimbrel_reader.open(path) as log:
        print(log.count(["detail", "regex", "zzz"], threads=2), log.count(["detail", "regex", "V499=e"]))
    """
    out, grew = _in_child(path, code, timeout=30)
    assert out.splitlines()[0] == "0 10000" and grew < 100
