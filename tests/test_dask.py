"""Logs as a Dask DataFrame, decoded by the worker processes of a local cluster."""

import os
import pickle

import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import nimbrel_reader  # noqa: E402
import nimbrel_reader.dask as nrd  # noqa: E402
from nimbrel_reader.pieces import Piece  # noqa: E402
from tests.many_logs import capture  # noqa: E402


@pytest.fixture(scope="module")
def client():
    """A client of a cluster of two worker processes, one thread each.

    The workers are new interpreters started from this one's environment, so
    under the sanitizer run they start with its preloaded runtime too.
    """
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  memory_limit="1GiB") as cluster, distributed.Client(cluster) as c:
        pids = c.run(os.getpid)
        assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
        yield c


@pytest.fixture
def rolled(tmp_path):
    """Three logs of two computers, named against their capture order, in capture order."""
    specs = [("z.pml", "WS-01", (2024, 3, 1, 8), 25), ("y.pml", "WS-02", (2024, 3, 1, 9), 14),
             ("x.pml", "WS-01", (2024, 3, 2, 8), 31)]
    for name, computer, start, n in specs:
        capture(computer, (*start, 0, 0), n, tag=name).write(tmp_path / name)
    return [str(tmp_path / name) for name, _, _, _ in specs]


@pytest.mark.parametrize("fields, where", [
    (None, None),
    (["timestamp", "process_name", "pid", "duration", "stacktrace", "detail"], ["process_name", "regex", "svc|note"]),
    ("all", {"NOT": ["operation", "regex", "^CreateFile$"]}),
], ids=["default", "filtered", "all-fields"])
def test_dask_frame_equals_the_single_machine_columnar_output(client, rolled, fields, where):
    frame = nrd.read_logs(list(reversed(rolled)), fields, where, events_per_partition=10)
    assert frame.npartitions == 3 + 2 + 4
    got = frame.compute().reset_index(drop=True)
    # Every partition has the frame's declared column types (texts plain, not per-log categories).
    for k in (0, frame.npartitions - 1):
        assert frame.get_partition(k).compute().dtypes.to_dict() == frame.dtypes.to_dict()
    assert got["pid"].dtype == "uint32" and got["process_name"].dtype == frame["log"].dtype
    with nimbrel_reader.open_many(rolled) as logs:
        expected = logs.to_arrow(fields, where)
    assert list(got.columns) == expected.column_names
    assert got["log"].tolist() == expected["log"].to_pylist()
    assert pa.Table.from_pandas(got, preserve_index=False).cast(expected.schema).equals(expected)
    assert len(got) > 0


def test_groupby_on_the_cluster(client, rolled):
    frame = nrd.read_logs(rolled, ["process_name"], events_per_partition=7)
    sizes = frame.groupby("process_name").size().compute().sort_index()
    with nimbrel_reader.open_many(rolled) as logs:
        expected = logs.to_arrow(["process_name"]).to_pandas()["process_name"].value_counts().sort_index()
    assert sizes.to_dict() == expected.to_dict()


def test_workers_get_only_the_path_and_the_range(rolled, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pieces = nrd.pieces_of(["*.pml"], events_per_partition=10)
    assert [(os.path.basename(p.path), p.start, p.stop, p.label) for p in pieces[:4]] == [
        ("z.pml", 0, 10, "z.pml"), ("z.pml", 10, 20, "z.pml"), ("z.pml", 20, 25, "z.pml"), ("y.pml", 0, 10, "y.pml")]
    assert all(os.path.isabs(p.path) for p in pieces)  # workers may run in another directory
    # What a task carries does not grow with the log.
    assert len(pickle.dumps(pieces[0])) < 300
    assert pickle.loads(pickle.dumps(pieces[0])) == Piece(pieces[0].path, 0, 10, "z.pml")


def test_a_bad_filter_fails_the_call_not_the_computation(rolled):
    with pytest.raises(ValueError):
        nrd.read_logs(rolled, where=["no_such_field", "==", 1])
    with pytest.raises(ValueError):
        nrd.read_logs(rolled, events_per_partition=0)
