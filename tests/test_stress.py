"""Many readers used from many Python threads at once while others close
them: no crash, no sanitizer report, and every answer is either the full
correct one or the empty one of a closed reader."""

import random
import threading

import pytest

from bench.biglog import write_big_log
from nimbrel_reader import NimbrelReaderCore

N_EVENTS = 400_100  # enough for the scan to split across two worker threads
ROUNDS = 300

TREES = [
    ["tid", ">", 1090],
    {"AND": [["operation", "regex", "^ReadFile$|^RegOpenKey$"], ["event_index", "<", 300_000]]},
    {"OR": [["pid", "==", 8], {"NOT": ["event_index", ">=", 5]}]},
    ["path", "regex", "\\\\temp\\\\"],
]
FIELDS = ["timestamp", "operation", "process_name", "path", "category", "detail", "stacktrace"]


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("stress") / "stress.pml")
    write_big_log(path, N_EVENTS)
    r = NimbrelReaderCore(path)
    expected_filters = [r.filter_events(t, 0, 2) for t in TREES]
    expected_rows = r.read_events_batch(list(range(0, 2000, 7)), FIELDS, 0)
    r.close()
    return path, expected_filters, expected_rows


def test_readers_filters_batches_and_closes_at_once(log):
    path, expected_filters, expected_rows = log
    rng = random.Random(1234)
    failures = []

    def filter_worker(reader, k):
        try:
            got = reader.filter_events(TREES[k], 0, 2)
            if got not in (expected_filters[k], []):
                failures.append(("filter", k, len(got)))
        except Exception as exc:  # noqa: BLE001 - every failure is reported below
            failures.append(("filter raised", k, repr(exc)))

    def batch_worker(reader):
        try:
            got = reader.read_events_batch(list(range(0, 2000, 7)), FIELDS, 0)
            if got not in (expected_rows, []):
                failures.append(("batch", len(got)))
        except Exception as exc:  # noqa: BLE001
            failures.append(("batch raised", repr(exc)))

    for round_no in range(ROUNDS):
        readers = [NimbrelReaderCore(path) for _ in range(3)]
        threads = [threading.Thread(target=filter_worker, args=(readers[i % 3], (round_no + i) % len(TREES)))
                   for i in range(3)]
        threads += [threading.Thread(target=batch_worker, args=(readers[i],)) for i in range(2)]
        victim = readers[rng.randrange(3)]
        threads.append(threading.Thread(target=victim.close))
        rng.shuffle(threads)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in readers:
            r.close()
        assert not failures, (round_no, failures[:5])
