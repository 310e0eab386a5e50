"""CSV and JSON-lines exports of small random logs stay byte for byte what
they were when these golden files were written (tests/golden/), whichever
way the events are read underneath."""

import warnings
from pathlib import Path

import pytest

import nimbrel_reader
from tests.random_logs import hostile_log, random_log

GOLDEN = Path(__file__).resolve().parent / "golden"

# (golden file, log seed, 64-bit, damaged events, export format, fields, tz offset, raw)
CASES = [
    ("seed1_64_default.csv", 1, True, (5,), "csv", None, 0, False),
    ("seed1_64_all_raw.csv", 1, True, (5,), "csv", "all", 0, True),
    ("seed1_64_all.jsonl", 1, True, (5,), "jsonl", "all", 0, False),
    ("seed2_32_all.csv", 2, False, (), "csv", "all", 3600, False),
    ("seed2_32_default.jsonl", 2, False, (), "jsonl", None, -5400, False),
    ("seed3_32_all.jsonl", 3, False, (0, 23), "jsonl", "all", 0, False),
]


def export(write_log, tmp_path, seed, is_64bit, damaged, fmt, fields, tz, raw):
    path = write_log(random_log(seed, is_64bit, damaged=damaged))
    out = tmp_path / f"out.{fmt}"
    with nimbrel_reader.open(path) as log, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        written = log.export(out, fmt, fields, tz_offset_seconds=tz, batch_size=7, raw=raw)
    assert written == 24 - len(damaged)
    assert len(caught) == (1 if damaged else 0)
    return out.read_bytes()


@pytest.mark.parametrize("name, seed, is_64bit, damaged, fmt, fields, tz, raw", CASES, ids=[c[0] for c in CASES])
def test_exports_match_the_golden_files(write_log, tmp_path, name, seed, is_64bit, damaged, fmt, fields, tz, raw):
    got = export(write_log, tmp_path, seed, is_64bit, damaged, fmt, fields, tz, raw)
    assert got == (GOLDEN / name).read_bytes()


# (golden file, 64-bit, export format, fields, raw) of the hostile log: every
# text a writer can get wrong (see hostile_log), in every text format.
HOSTILE_CASES = [
    ("hostile_64_default.csv", True, "csv", None, False),
    ("hostile_64_default_raw.csv", True, "csv", None, True),
    ("hostile_32_all.csv", False, "csv", "all", False),
    ("hostile_64_all_raw.csv", True, "csv", "all", True),
    ("hostile_64_default.jsonl", True, "jsonl", None, False),
    ("hostile_32_all.jsonl", False, "jsonl", "all", False),
]


@pytest.mark.parametrize("name, is_64bit, fmt, fields, raw", HOSTILE_CASES, ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_exports_match_the_golden_files(write_log, tmp_path, name, is_64bit, fmt, fields, raw):
    path = write_log(hostile_log(is_64bit))
    out = tmp_path / f"out.{fmt}"
    with nimbrel_reader.open(path) as log:
        log.export(out, fmt, fields, batch_size=5, raw=raw)
    assert out.read_bytes() == (GOLDEN / name).read_bytes()


FIELD_SETS = [
    None,
    ["time_of_day", "process_name", "pid", "operation", "path", "result"],
    [f for f in nimbrel_reader.FIELDS if f != "detail"],  # "stack" among them
    ["stack", "process_name", "detail"],
    ["path"],
    ["stacktrace"],
    ["virtualized", "event_index", "tid", "duration", "timestamp"],
    ["detail", "stacktrace", "command_line"],
]


# The logs of the equality test: random ones (every class, hostile process
# texts, damaged events) and the hostile one of both widths.
EQUALITY_LOGS = {
    "random11": lambda: random_log(11, True, n_events=60, damaged=(3,)),
    "random12": lambda: random_log(12, False, n_events=60),
    "random13": lambda: random_log(13, True, n_events=60, damaged=(0, 1, 2)),
    "hostile64": lambda: hostile_log(True),
    "hostile32": lambda: hostile_log(False),
}


@pytest.mark.parametrize("fields", FIELD_SETS)
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("raw", [False, True])
@pytest.mark.parametrize("log_name", list(EQUALITY_LOGS))
def test_native_rows_equal_the_dict_writers(write_log, tmp_path, fields, fmt, raw, log_name):
    """The natively written rows are what Python's csv and json modules write of the same events' dicts."""
    from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS
    from nimbrel_reader.dict_rows import write_dicts

    path = write_log(EQUALITY_LOGS[log_name]())
    with nimbrel_reader.open(path) as log, warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        log.export(tmp_path / "new", fmt, fields, tz_offset_seconds=-7200, batch_size=9, raw=raw)
        chosen = fields or (CSV_FIELDS if fmt == "csv" else DEFAULT_FIELDS)
        stream = log.events(chosen, tz_offset_seconds=-7200, batch_size=9)
        write_dicts(stream.batches(), tmp_path / "old", fmt, stream.fields, raw=raw)
    assert (tmp_path / "new").read_bytes() == (tmp_path / "old").read_bytes()
