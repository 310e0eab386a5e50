"""SQL and summaries over mutated logs of the fuzz corpus: whatever a log
holds, a query and a summary either answer or raise one of the project's
own errors, never a failure of DuckDB, Arrow or Python underneath."""

import os
import random
import warnings

import pytest

import nimbrel_reader
from nimbrel_reader.streams import SkippedEventsWarning

pytest.importorskip("duckdb")
from nimbrel_reader import sql  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz", "corpus")
HEADER_SIZE = 936

#: What opening a mutated file may raise: it is not a readable log.
OPEN_ERRORS = (nimbrel_reader.InvalidLogError,)
#: What a query or summary over a log that opened may raise: none of these
#: fixed queries is refused, so nothing at all.
QUERY_ERRORS: tuple[type[BaseException], ...] = ()

#: One query that reads every events column and the side tables in the ways
#: users do (one query, so that DuckDB starts once per log).
QUERY = """
SELECT (SELECT count(*) FROM events) AS n,
       (SELECT count(DISTINCT process_name) FROM events) AS processes,
       (SELECT [min(timestamp), max(timestamp)] FROM events) AS span,
       (SELECT sum(duration) FROM events) AS busy,
       (SELECT list((operation, result, category, event_class)) FROM events) AS kinds,
       (SELECT count(*) FILTER (WHERE json_valid(detail)) FROM events) AS valid_details,
       (SELECT list([detail->>'$.Type', TRY_CAST(detail->>'$.Length' AS VARCHAR)]) FROM events) AS values,
       (SELECT list(k) FROM (SELECT unnest(json_keys(detail)) AS k FROM events)) AS keys,
       (SELECT list((path, stack, stacktrace, user, command_line)) FROM events) AS texts,
       (SELECT list((p.process_name, p.start_time, m.name)) FROM processes p LEFT JOIN modules m USING (process_index))
           AS modules
"""

#: Utf-16 units that trip texts up: unpaired surrogates, a NUL, a line separator, an override.
_NASTY_UNITS = [b"\x00\xd8", b"\x00\xdc", b"\x00\x00", b"\x28\x20", b"\x2e\x20", b"\xff\xff"]


def _mutated(data: bytes, rng: random.Random) -> bytes:
    """Random bytes and nasty UTF-16 units written over the events and tables (the header is left alone
    most of the time, so that most mutants open)."""
    out = bytearray(data)
    low = 0 if rng.random() < 0.1 else HEADER_SIZE
    if len(out) <= low + 2:
        return bytes(out)
    for _ in range(rng.randint(1, 24)):
        at = rng.randrange(low, len(out) - 2)
        if rng.random() < 0.5:
            out[at : at + 2] = rng.choice(_NASTY_UNITS)
        else:
            out[at] = rng.randrange(256)
    return bytes(out)


def _corpus_sample(seed: int, n: int) -> list[str]:
    names = sorted(os.listdir(CORPUS))
    return [os.path.join(CORPUS, name) for name in random.Random(seed).sample(names, min(n, len(names)))]


@pytest.mark.parametrize("seed", [1, 2])
def test_sql_and_summaries_over_mutated_logs_raise_only_listed_errors(tmp_path, seed):
    rng = random.Random(seed)
    for k, source in enumerate(_corpus_sample(seed, 2)):
        with open(source, "rb") as f:
            data = _mutated(f.read(), rng)
        path = tmp_path / f"m{k}.pml"
        path.write_bytes(data)
        try:
            log = nimbrel_reader.open(str(path))
        except OPEN_ERRORS:
            continue
        with log, warnings.catch_warnings():
            warnings.simplefilter("ignore", SkippedEventsWarning)
            try:
                ((n, *_, valid_details, _, _, _, _),) = log.sql(QUERY).fetchall()
                assert valid_details == n  # every detail is JSON DuckDB reads
            except QUERY_ERRORS:
                pass
            try:
                summary = log.summary(files=True, registry=True, network=True)
            except QUERY_ERRORS:
                continue
            assert set(summary) == {"processes", "operations", "paths", "files", "registry", "network"}
            assert sum(r["events"] for r in summary["operations"]) <= log.event_count
    assert sql.QueryError  # the project's query error stays importable for callers that list it
