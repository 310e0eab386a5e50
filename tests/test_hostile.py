"""Corrupt and crafted logs: bounded memory, no reads outside the file, and
only the documented errors."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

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
