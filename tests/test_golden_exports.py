"""CSV and JSON-lines exports of small random logs stay byte for byte what
they were when these golden files were written (tests/golden/), whichever
way the events are read underneath."""

import warnings
from pathlib import Path

import pytest

import nimbrel_reader
from tests.random_logs import random_log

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
