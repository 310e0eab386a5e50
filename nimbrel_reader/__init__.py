"""Read Process Monitor event logs (PML) from Python.

    import nimbrel_reader

    with nimbrel_reader.open("capture.pml") as log:
        print(log.system_details, log.event_count)
        for event in log.events(where=["process_name", "regex", "^powershell"]):
            print(event["timestamp"], event["operation"], event["path"])

`FIELDS` lists every event field with its meaning; the native reader is
`NimbrelReaderCore`. The command line is ``nimbrel-reader`` (or
``python -m nimbrel_reader``).
"""

from nimbrel_reader._version import __version__
from nimbrel_reader._vellox import NimbrelReaderCore
from nimbrel_reader.columnar import EventScan
from nimbrel_reader.errors import FilterError, InvalidLogError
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
    "FilterError",
    "InvalidLogError",
    "FilterTree",
    "MatchIndices",
    "NimbrelReaderCore",
    "ProcessTree",
    "SkippedEventsWarning",
    "__version__",
    "open",
]
