"""Small crafted logs whose claimed counts and sizes are out of all proportion
to their bytes. The tests, the benchmark (bench/bench_hostile.py) and the
fuzzer's seed corpus build them from here. The defaults are the sizes at
which each one was found to cost gigabytes or minutes.
"""

from __future__ import annotations

from collections.abc import Callable

from tests import pml_payloads_other as other
from tests.pml_writer import FILE_SYSTEM, PROCESS, REGISTRY, PmlWriter, fs_payload

REG_MULTI_SZ = 7
REG_ENUM_VALUE, REG_QUERY_VALUE = 6, 5


def _repeat_first_event(w: PmlWriter, events: int) -> None:
    """Points `events` event offsets at the first event's record."""
    w.build()
    w.event_offsets = [w.layout["event_offsets"][0]] * events
    w.header_overrides[0x234] = ("<I", events)


def shared_module_text(text_chars: int = 100_000, modules: int = 4_000) -> PmlWriter:
    """One long string named by every module of a process that claims 4,000
    modules: the module records past the table read as zeros, that is string 0."""
    w = PmlWriter()
    w.add_string("M" * text_chars)
    w.add_process(1, process_name="a.exe", module_count=modules)
    w.add_event(process_index=1)
    return w


def repeated_process_record(text_chars: int = 100_000) -> PmlWriter:
    """A table claiming 1,000,000 processes whose record offsets lie past the
    region and so read as 0: the same record, whose eight texts are all the
    long string 0, listed a million times."""
    w = PmlWriter()
    w.add_string("P" * text_chars)
    overrides = dict.fromkeys(
        ("integrity", "user", "process_name", "image_path", "command_line", "company", "version", "description"), 0)
    w.add_process(0, is_64bit=0, string_index_overrides=overrides)
    w.process_count = 1_000_000
    w.add_event(process_index=0)
    return w


def one_record_many_offsets(events: int = 200, env_entries: int = 500) -> PmlWriter:
    """Many event offsets pointing at one Process Start whose environment is a
    megabyte of text (500 entries of a thousand characters)."""
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    env = ["V%d=%s" % (i, "e" * 1000) for i in range(env_entries)]
    w.add_event(process_index=1, event_class=PROCESS, operation=7, details=other.process_start_payload(1, env=env))
    _repeat_first_event(w, events)
    return w


def deep_stacks(events: int = 4_096) -> PmlWriter:
    """Thousands of events at one record with a stack depth of 65535, whose
    frames lie past the end of the file."""
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    w.add_event(process_index=1, stack_depth=65535)
    _repeat_first_event(w, events)
    return w


def short_value_block(events: int = 6_000, operation: int = REG_ENUM_VALUE) -> PmlWriter:
    """RegEnumValue (or RegQueryValue) events with full value information in
    an extra block of 20 bytes, shorter than its own head, claiming REG_MULTI_SZ
    data that would run on to the end of the file."""
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    if operation == REG_ENUM_VALUE:
        details = other.reg_enum_value_payload(0, 1, length=64)
    else:
        details = other.reg_query_value_payload(1, length=64)
    block = other.value_full_info(REG_MULTI_SZ, data_offset=16, data_length=0xFFFFFFFF)[:20]
    for _ in range(events):
        w.add_event(process_index=1, event_class=REGISTRY, operation=operation, details=details, extra=block)
    return w


def long_process_texts(text_chars: int = 100_000, events: int = 4_096) -> PmlWriter:
    """Thousands of events of a process whose eight texts are one long string."""
    w = PmlWriter()
    w.add_string("T" * text_chars)
    overrides = dict.fromkeys(
        ("integrity", "user", "process_name", "image_path", "command_line", "company", "version", "description"), 0)
    w.add_process(1, string_index_overrides=overrides)
    w.add_event(process_index=1)
    _repeat_first_event(w, events)
    return w


def long_process_name(name_chars: int = 2_000_000, events: int = 150) -> PmlWriter:
    """Events of one process whose name is two million characters: four
    megabytes of text in the file, shown again in every event's row."""
    w = PmlWriter()
    w.add_process(1, process_name="N" * name_chars)
    w.add_event(process_index=1)
    _repeat_first_event(w, events)
    return w


def last_offset_outside(events: int = 10_000) -> PmlWriter:
    """Events of which the last one's offset lies past the end of the file."""
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    for i in range(events):
        w.add_event(process_index=1, tid=i)
    w.build()
    w.event_offsets = [*w.layout["event_offsets"][:-1], 0xFFFFFFFF]
    return w


def backtracking_paths(events: int = 1_000, word_chars: int = 40) -> PmlWriter:
    """File events whose paths end in a run of word characters, a comma and
    one more character: a pattern such as (\\w|\\w\\w)*,$ tries every way
    of cutting the run into pieces of one and two characters (exponentially
    many) before it gives up at the last character."""
    w = PmlWriter()
    w.add_process(1, process_name="a.exe")
    for i in range(events):
        path = "C:\\Users\\" + "a" * word_chars + "," + str(i % 10)
        w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=23, details=fs_payload(path, pvoid=w.pvoid))
    return w


#: name -> builder, for the benchmark and the fuzzer's corpus.
CASES: dict[str, Callable[..., PmlWriter]] = {
    "shared_module_text": shared_module_text,
    "repeated_process_record": repeated_process_record,
    "one_record_many_offsets": one_record_many_offsets,
    "deep_stacks": deep_stacks,
    "short_value_block": short_value_block,
    "long_process_texts": long_process_texts,
    "long_process_name": long_process_name,
    "last_offset_outside": last_offset_outside,
}


# Code for a fresh interpreter that reads logs through each path that reads
# events in batches, for the memory tests and the benchmark: `path` holds
# (the log paths, a directory for outputs); `resource` is imported and `base`
# is set by the caller, the peak RSS that the reading is measured against.
BUDGET_PRELUDE = """
import json, sys
import pyarrow, pyarrow.parquet
import nimbrel_reader.datasets, nimbrel_reader.cli, nimbrel_reader.viewer.data
paths, out = path
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # the imports are not the reader's
"""

# Each reads both crafted logs through one batch path and prints what it read (the paths that make Python
# objects of every row, the first 100 events).
BATCH_PATHS = {
    "events": """
        for p in paths:
            with nimbrel_reader.open(p) as log:
                print(sum(len(rows) for rows in log.events(limit=100).batches()))
    """,
    "scan": """
        for p in paths:
            with nimbrel_reader.open(p) as log:
                print(sum(b.num_rows for b in log.scan(threads=2).batches()))
    """,
    "parquet": """
        for k, p in enumerate(paths):
            with nimbrel_reader.open(p) as log:
                print(log.export(f"{out}/{k}.parquet", "parquet"))
    """,
    "convert": """
        # The workers' peak beyond that of a worker converting the same logs' thread ids alone (forked
        # workers: children of this process, so that their peak is this process's to read).
        import multiprocessing
        multiprocessing.set_start_method("fork", force=True)
        nimbrel_reader.datasets.convert(paths, out + "/tids", ["tid"], jobs=1)
        workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        for r in nimbrel_reader.datasets.convert(paths, out + "/dataset", jobs=1):
            print(r.events)
        base += resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base  # this process is not measured
        base -= resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss - workers
    """,
    "viewer": """
        for p in paths:
            view = nimbrel_reader.viewer.data.ViewData(p)
            answer = view.window(None, 0, 200)
            text = json.dumps(answer)
            print(answer["matched"], len(answer["rows"]) > 0)
            del answer, text
            view.close()
    """,
    "events-command": """
        shown = sys.stdout
        for p in paths:
            with open(f"{out}/events.jsonl", "w") as sys.stdout:
                nimbrel_reader.cli.main(["events", p, "--json", "--limit", "100"])
            sys.stdout = shown
            with open(f"{out}/events.jsonl") as f:
                print(sum(1 for _ in f))
    """,
}
