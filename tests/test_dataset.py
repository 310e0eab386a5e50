"""Conversion of many logs into a partitioned Parquet dataset, resuming it, and querying it with DuckDB."""

import concurrent.futures as cf
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
duckdb = pytest.importorskip("duckdb")

import nimbrel_reader  # noqa: E402
from nimbrel_reader import cli  # noqa: E402
from nimbrel_reader import datasets as dataset  # noqa: E402
from tests.many_logs import capture  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "duration", "detail"]


@pytest.fixture
def logs(tmp_path):
    """Four logs of three computers, two with names that would be paths, and a file that is no log."""
    src = tmp_path / "logs"
    src.mkdir()
    specs = [("ws1-a.pml", "WS-01", (2024, 3, 1, 9), 23), ("ws1-b.pml", "WS-01", (2024, 3, 2, 9), 12),
             ("up.pml", "../x", (2024, 3, 1, 12), 17), ("slash.pml", "a/b", (2024, 2, 29, 23), 9)]
    for name, computer, start, n in specs:
        capture(computer, (*start, 0, 0), n, tag=name).write(src / name)
    (src / "broken.pml").write_bytes(b"PML_" + bytes(100))
    return src


def data_files(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*.parquet"))


def empty_dirs(root):
    return [str(p) for p in Path(root).rglob("*") if p.is_dir() and not any(p.iterdir())]


def read_all(root):
    """The dataset's events, ordered by log and event index."""
    con = dataset.dataset(root)
    return con.sql("SELECT * FROM events ORDER BY log, event_index").arrow().read_all()


def test_convert_partitions_by_computer_and_date_and_never_leaves_the_directory(logs, tmp_path):
    out = tmp_path / "ds"
    seen = []
    results = dataset.convert([str(logs / "*.pml")], out, FIELDS, jobs=2, events_per_file=10,
                              progress=lambda done, total: seen.append((done, total)))
    assert seen[0] == (0, 61) and seen[-1] == (61, 61)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    status = {Path(r.path).name: r.status for r in results}
    assert status == {"broken.pml": "failed", "slash.pml": "converted", "up.pml": "converted",
                      "ws1-a.pml": "converted", "ws1-b.pml": "converted"}
    broken = next(r for r in results if r.status == "failed")
    assert "broken.pml" in broken.error
    # Every file lies under the dataset, in its partition, with values encoded.
    everything = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")} - {
        str(p.relative_to(tmp_path)) for p in logs.rglob("*")} - {"logs"}
    assert all(p == "ds" or p.startswith("ds/") for p in everything)
    assert {os.path.dirname(f) for f in data_files(out)} == {
        "computer=WS-01/date=2024-03-01", "computer=WS-01/date=2024-03-02", "computer=..%2Fx/date=2024-03-01",
        "computer=a%2Fb/date=2024-02-29"}
    # A log is cut into ranges of events_per_file, one file each, named after the log and the range.
    names = [os.path.basename(f) for f in data_files(out) if "date=2024-03-01" in f and "WS-01" in f]
    assert [n.split("-", 1)[1] for n in sorted(names)] == ["0000000000-0000000010.parquet",
                                                           "0000000010-0000000020.parquet",
                                                           "0000000020-0000000023.parquet"]
    # Every file has the columnar scan's schema, "log" first, whatever texts its log holds:
    # one dataset for any reader of the files.
    with nimbrel_reader.open(logs / "up.pml") as one:
        scanned = one.scan(FIELDS).schema
    assert {pq.read_schema(out / f) for f in data_files(out)} == {scanned.insert(0, pa.field("log", pa.string()))}
    assert scanned.field("pid").type == pa.uint32() and pa.types.is_dictionary(scanned.field("operation").type)
    # The same events as reading the logs, plus the partition columns decoded.
    table = read_all(out)
    good = sorted(str(p) for p in logs.glob("*.pml") if p.name != "broken.pml")
    with nimbrel_reader.open_many(good) as many:
        expected = many.to_arrow(FIELDS)
    expected = expected.sort_by([("log", "ascending"), ("event_index", "ascending")])
    assert table.drop_columns(["computer", "date"]).cast(expected.schema).equals(expected)
    computers = dict(zip(table["log"].to_pylist(), table["computer"].to_pylist()))
    assert computers[str(logs / "up.pml")] == "../x" and computers[str(logs / "slash.pml")] == "a/b"
    assert str(table.schema.field("date").type) == "date32[day]"


def test_row_groups_hold_at_most_the_row_group_size(logs, tmp_path, monkeypatch):
    monkeypatch.setattr(dataset, "ROW_GROUP_SIZE", 4)
    tmp = str(tmp_path / "piece.parquet")
    rows, skipped, _ = dataset._write_piece(str(logs / "ws1-a.pml"), "label", 3, 21, FIELDS, tmp)
    assert (rows, skipped) == (18, 0)
    meta = pq.ParquetFile(tmp).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [4, 4, 4, 4, 2]
    assert pq.read_table(tmp)["event_index"].to_pylist() == list(range(3, 21))


def test_a_piece_reports_events_that_cannot_be_read(tmp_path):
    # Events 5 and 12 point outside the file: a piece leaves them out and says so, as a scan of the whole log does.
    w = capture("WS-01", (2024, 3, 1, 9, 0, 0), 16, tag="bad")
    w.build()
    offsets = list(w.layout["event_offsets"])
    offsets[5], offsets[12] = (offsets[5], 1), (0xFFFFFFFF, 0)
    w.event_offsets = offsets
    log = w.write(tmp_path / "bad.pml")
    tmp = str(tmp_path / "piece.parquet")
    rows, skipped, first = dataset._write_piece(log, "label", 4, 14, FIELDS, tmp)
    assert (rows, skipped) == (8, 2) and first.startswith("event 5: ")
    assert pq.read_table(tmp)["event_index"].to_pylist() == [4, 6, 7, 8, 9, 10, 11, 13]
    [result] = dataset.convert([log], tmp_path / "ds", FIELDS, jobs=1, events_per_file=6)
    assert (result.status, result.events, result.skipped_events) == ("converted", 14, 2)


def _snapshot(root):
    """Relative file name -> table, for every data file of a dataset."""
    return {name: pq.read_table(Path(root) / name) for name in data_files(root)}


def _same_dataset(a, b):
    first, second = _snapshot(a), _snapshot(b)
    assert list(first) == list(second)
    for name in first:
        assert first[name].equals(second[name]), name
    manifest_a, manifest_b = dataset._read_manifest(str(a)), dataset._read_manifest(str(b))
    assert manifest_a == manifest_b


def test_a_stopped_conversion_resumes_to_the_same_dataset(logs, tmp_path):
    good = [str(p) for p in sorted(logs.glob("*.pml")) if p.name != "broken.pml"]
    dataset.convert(good, tmp_path / "whole", FIELDS, jobs=2, events_per_file=10)
    done = []
    with pytest.raises(KeyboardInterrupt):
        dataset.convert(good, tmp_path / "part", FIELDS, jobs=1, events_per_file=10, on_log=done.append,
                        stop=lambda: bool(done))
    assert 1 <= len(done) < len(good)
    assert not [p for p in (tmp_path / "part").rglob("*") if p.name.endswith(".partial")]
    assert empty_dirs(tmp_path / "part") == []  # the partitions of the logs not reached are not left behind
    recorded = dataset._read_manifest(str(tmp_path / "part"))["logs"]
    assert sorted(f for e in recorded.values() for f in e["files"]) == data_files(tmp_path / "part")
    again = dataset.convert(good, tmp_path / "part", FIELDS, jobs=2, events_per_file=10)
    assert sorted(r.status for r in again).count("unchanged") == len(done)
    _same_dataset(tmp_path / "whole", tmp_path / "part")


def test_a_conversion_stopped_while_it_plans_leaves_nothing(logs, tmp_path):
    # The first log's pieces start while the second is planned; the stop comes then.
    good = [str(p) for p in sorted(logs.glob("*.pml")) if p.name != "broken.pml"]
    asked = []
    with pytest.raises(KeyboardInterrupt):
        dataset.convert(good, tmp_path / "ds", FIELDS, jobs=2, events_per_file=5,
                        stop=lambda: asked.append(1) or len(asked) > 1)
    assert len(asked) == 2
    assert [p.name for p in (tmp_path / "ds").rglob("*") if p.is_file()] == []
    assert empty_dirs(tmp_path / "ds") == []


def test_one_conversion_at_a_time_and_no_lock_file_left(logs, tmp_path):
    import fcntl

    out = tmp_path / "ds"
    out.mkdir()
    held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(dataset.ConvertError, match="another conversion"):
            dataset.convert([str(logs / "ws1-b.pml")], out, FIELDS, jobs=1)
    finally:
        os.close(held)
    dataset.convert([str(logs / "ws1-b.pml")], out, FIELDS, jobs=1)
    assert sorted(p.name for p in out.rglob("*") if p.is_file() and p.suffix != ".parquet") == [dataset.MANIFEST]


def _convert_process(logs, out, *extra):
    return subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "convert", *logs, "-o", str(out),
                             "--fields", ",".join(FIELDS), *extra], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, encoding="utf-8", start_new_session=True)


@pytest.fixture
def bigger_logs(tmp_path):
    """Four logs large enough that converting them one piece at a time takes a few seconds."""
    from bench.biglog import big_log_writer

    paths = []
    for k in range(4):
        w = big_log_writer(6000)
        w.computer_name = f"HOST-{k % 2}"
        paths.append(w.write(tmp_path / f"big{k}.pml"))
    return paths


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "kill"])
def test_an_interrupted_or_killed_conversion_resumes_to_the_same_dataset(bigger_logs, tmp_path, sig):
    whole, part = tmp_path / "whole", tmp_path / "part"
    dataset.convert(bigger_logs, whole, FIELDS, jobs=2, events_per_file=2000)
    proc = _convert_process(bigger_logs, part, "--jobs", "1", "--events-per-file", "2000")
    manifest = part / dataset.MANIFEST
    deadline = time.monotonic() + 120
    while not manifest.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(proc.pid, sig)
    out, err = proc.communicate(timeout=120)
    recorded = dataset._read_manifest(str(part))["logs"]
    assert len(recorded) < len(bigger_logs), "the conversion ended before it could be stopped"
    if sig == signal.SIGINT:
        assert proc.returncode == 130, err
        assert "interrupted" in err
        assert not [p for p in part.rglob("*") if p.name.endswith(".partial")]
        assert empty_dirs(part) == []
    # Whatever the stop, the dataset holds only the recorded logs' files.
    assert sorted(f for e in recorded.values() for f in e["files"]) == data_files(part) or sig == signal.SIGKILL
    assert cli.main(["convert", *bigger_logs, "-o", str(part), "--fields", ",".join(FIELDS),
                     "--events-per-file", "2000"]) == 0
    assert not [p for p in part.rglob("*") if p.name.endswith(".partial")]
    _same_dataset(whole, part)


def test_a_changed_log_is_converted_again_and_its_old_files_go(logs, tmp_path):
    log, out = logs / "ws1-b.pml", tmp_path / "ds"
    dataset.convert([str(log)], out, FIELDS, events_per_file=5)
    assert len(data_files(out)) == 3
    assert [r.status for r in dataset.convert([str(log)], out, FIELDS, events_per_file=5)] == ["unchanged"]
    capture("WS-01", (2024, 3, 5, 9, 0, 0), 7, tag="new").write(log)
    assert [r.status for r in dataset.convert([str(log)], out, FIELDS, events_per_file=5)] == ["converted"]
    assert [os.path.dirname(f) for f in data_files(out)] == ["computer=WS-01/date=2024-03-05"] * 2
    assert read_all(out).num_rows == 7


def test_conversions_that_cannot_start(logs, tmp_path):
    out = tmp_path / "ds"
    dataset.convert([str(logs / "up.pml")], out, FIELDS)
    with pytest.raises(dataset.ConvertError, match="holds the fields"):
        dataset.convert([str(logs / "up.pml")], out, ["pid"])
    (tmp_path / "file").write_text("x")
    with pytest.raises(dataset.ConvertError, match="not a directory"):
        dataset.convert([str(logs / "up.pml")], tmp_path / "file")
    with pytest.raises(dataset.ConvertError, match="inside the output directory"):
        dataset.convert([str(logs / "up.pml")], logs)


def test_a_link_in_the_dataset_never_leads_writes_outside(logs, tmp_path):
    out, elsewhere = tmp_path / "ds", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    os.symlink(elsewhere, out / "computer=WS-01")
    results = dataset.convert([str(logs / "ws1-a.pml"), str(logs / "up.pml")], out, FIELDS)
    assert [r.status for r in results] == ["failed", "converted"]
    assert "not a directory" in results[0].error
    assert list(elsewhere.iterdir()) == []
    # Nor a manifest that is a link to a file elsewhere.
    other = tmp_path / "other"
    other.mkdir()
    (elsewhere / "victim.json").write_text("{}")
    os.symlink(elsewhere / "victim.json", other / dataset.MANIFEST)
    with pytest.raises(dataset.ConvertError, match="symbolic link"):
        dataset.convert([str(logs / "up.pml")], other, FIELDS)
    assert (elsewhere / "victim.json").read_text() == "{}"


def test_a_query_for_one_computer_opens_only_its_files(logs, tmp_path):
    import datetime

    out = tmp_path / "ds"
    dataset.convert([str(p) for p in logs.glob("*.pml")], out, FIELDS, events_per_file=4)
    files = data_files(out)
    mine = [f for f in files if f.startswith("computer=a%2Fb/")]
    assert len(mine) == 3 and not files[0].startswith("computer=a%2Fb/")
    # Spoil every file of the other computers, but the first, whose footer
    # gives the schema: a query that opened another would fail.
    for name in files[1:]:
        if name not in mine:
            (out / name).write_bytes(b"not parquet at all")
    con = dataset.dataset(out)
    query = "SELECT count(*), min(date) FROM events WHERE computer = ?"
    assert con.execute(query, ["a/b"]).fetchall() == [(9, datetime.date(2024, 2, 29))]
    # Ids are BIGINT as over one log: a difference below zero is a number, not an overflow.
    assert con.execute("SELECT min(pid - 1000) FROM events WHERE computer = ?", ["a/b"]).fetchall() == [(-900,)]
    plan = con.execute("EXPLAIN ANALYZE " + query, ["a/b"]).fetchall()[0][1]
    assert f"Scanning Files: 3/{len(files)}" in plan
    with pytest.raises(duckdb.Error):
        con.execute("SELECT count(*) FROM events").fetchall()


def test_sql_command_over_a_dataset(logs, tmp_path, capsys):
    import json

    out = tmp_path / "ds"
    assert cli.main(["convert", str(logs / "*.pml"), "-o", str(out), "--jobs", "2"]) == 1  # the broken log
    printed = capsys.readouterr()
    assert printed.out.count("converted: ") == 4 and "broken.pml" in printed.err
    assert cli.main(["sql", str(out), "SELECT computer, count(*) AS n FROM events GROUP BY ALL ORDER BY n",
                     "--format", "jsonl"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert rows == [{"computer": "a/b", "n": 9}, {"computer": "../x", "n": 17}, {"computer": "WS-01", "n": 35}]
    # The query reads the dataset and nothing else, and writes nothing.
    assert cli.main(["sql", str(out), f"COPY (SELECT 1) TO '{tmp_path / 'x.csv'}'"]) == 2
    assert "only SELECT" in capsys.readouterr().err and not (tmp_path / "x.csv").exists()
    assert cli.main(["sql", str(out), "SELECT * FROM read_csv('/etc/passwd')"]) == 2
    assert "disabled" in capsys.readouterr().err
    assert cli.main(["sql", str(out), "SELECT 1", "--pid", "4"]) == 2  # filters are for logs


def _init_crashing_worker(*args):
    """Worker set-up of the crash test: the worker process dies outright on any piece of a log named crash*."""
    dataset._init_worker(*args)
    write = dataset._write_piece

    def dying(path, *rest):
        if os.path.basename(path).startswith("crash"):
            os._exit(70)
        return write(path, *rest)

    dataset._write_piece = dying


def test_a_worker_process_that_dies_fails_its_log_and_the_others_go_on(logs, tmp_path, monkeypatch):
    crash = logs / "crash.pml"
    capture("WS-09", (2024, 3, 3, 9, 0, 0), 25, tag="crash").write(crash)
    good = [str(logs / n) for n in ("ws1-a.pml", "up.pml", "slash.pml", "ws1-b.pml")]
    monkeypatch.setattr(dataset, "_init_worker", _init_crashing_worker)
    out = tmp_path / "ds"
    results = dataset.convert([str(crash), *good], out, FIELDS, jobs=2, events_per_file=5)
    status = {Path(r.path).name: r.status for r in results}
    assert status == {"crash.pml": "failed", "ws1-a.pml": "converted", "up.pml": "converted",
                      "slash.pml": "converted", "ws1-b.pml": "converted"}
    assert "worker process" in next(r.error for r in results if r.status == "failed")
    assert read_all(out).num_rows == 23 + 17 + 9 + 12
    assert not [f for f in data_files(out) if "WS-09" in f]
    assert empty_dirs(out) == [] and not [p for p in out.rglob("*") if p.name.endswith(".partial")]


def test_a_pool_that_broke_between_pieces_goes_on_in_a_new_one(logs, tmp_path):
    # A worker killed while it runs no piece breaks the pool with nothing in flight: the pieces still to
    # run go to a new pool; none is dropped, and the log is not reported converted without its files.
    root = str(tmp_path / "ds")
    os.makedirs(root)
    manifest = {"format": 1, "fields": FIELDS, "logs": {}}
    job = dataset._plan(str(logs / "ws1-a.pml"), root, FIELDS, 10, "0123456789ab", manifest)
    pool = dataset._Pool(root, FIELDS, 2, manifest, None)
    pool.pool = cf.ProcessPoolExecutor(max_workers=1, mp_context=pool.context)
    with pytest.raises(cf.process.BrokenProcessPool):
        pool.pool.submit(os._exit, 1).result()
    pool.add(job)
    pool.run(None, None)
    assert (job.result.status, job.result.events) == ("converted", 23)
    assert dataset._read_manifest(root)["logs"][os.path.realpath(logs / "ws1-a.pml")]["events"] == 23
    assert len(data_files(root)) == 3


def test_a_dataset_whose_path_holds_glob_characters_is_read_exactly(logs, tmp_path):
    # A neighbour that the name, read as a pattern, would match: its rows must not be read.
    odd, neighbour = tmp_path / "runs[1]*?", tmp_path / "runs1ab"
    dataset.convert([str(logs / "up.pml")], odd, FIELDS)
    dataset.convert([str(logs / "up.pml")], neighbour, FIELDS)
    dataset.convert([str(logs / "slash.pml")], neighbour, FIELDS)
    con = dataset.dataset(odd)
    assert con.sql("SELECT computer, count(*) FROM events GROUP BY ALL").fetchall() == [("../x", 17)]
    plan = con.execute("EXPLAIN ANALYZE SELECT count(*) FROM events WHERE computer = 'a/b'").fetchall()[0][1]
    assert "Scanning Files: 0/1" in plan
