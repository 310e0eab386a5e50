"""Read Process Monitor event logs (PML) from Python.

    import nimbrel_reader

    with nimbrel_reader.open("capture.pml") as log:
        print(log.system_details, log.event_count)
        for event in log.events(where=["process_name", "regex", "^powershell"]):
            print(event["timestamp"], event["operation"], event["path"])

    with nimbrel_reader.open_many(["capture-*.pml"]) as logs:   # several logs as one
        for event in logs.events():
            print(event["log"], event["event_index"], event["path"])

`FIELDS` lists every event field with its meaning; the native reader is
`NimbrelReaderCore`. The command line is ``nimbrel-reader`` (or
``python -m nimbrel_reader``).
"""

from nimbrel_reader._version import __version__
from nimbrel_reader._vellox import NimbrelReaderCore
from nimbrel_reader.columnar import EventScan
from nimbrel_reader.errors import FilterElementTypeError, FilterError, InvalidLogError
from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, OPERATORS, Field, FilterTree
from nimbrel_reader.log import (
    DEFAULT_BATCH_SIZE,
    EventLog,
    EventStream,
    MatchIndices,
    ProcessTree,
    SkippedEventsWarning,
    open,
)
from nimbrel_reader.many import LogSet, ManyEventStream, open_many

__all__ = [
    "CSV_FIELDS",
    "DEFAULT_BATCH_SIZE",
    "DEFAULT_FIELDS",
    "FIELDS",
    "OPERATORS",
    "EventLog",
    "EventScan",
    "EventStream",
    "Field",
    "FilterElementTypeError",
    "FilterError",
    "InvalidLogError",
    "FilterTree",
    "LogSet",
    "ManyEventStream",
    "MatchIndices",
    "NimbrelReaderCore",
    "ProcessTree",
    "SkippedEventsWarning",
    "__version__",
    "dataset",
    "open",
    "open_many",
]


def __getattr__(name: str) -> object:
    # `dataset` loads its module (and the process pool that `convert` uses)
    # when first asked for: every command, the viewer's start above all,
    # would otherwise pay for that import.
    if name == "dataset":
        from nimbrel_reader.datasets import dataset

        return dataset
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
