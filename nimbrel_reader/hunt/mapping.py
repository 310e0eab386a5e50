"""How Sigma's Windows log sources and fields read this log's events and fields.

`LOG_SOURCES` is the one table: for each Sigma log source category, the
events it stands for (a filter tree that pre-selects them) and, for each
Sigma field, where the value lives in this log and how values are
normalised. The README's table is this one, written out. A field whose row
says `UNSUPPORTED` is known but cannot be tested yet (the reason is given);
a field that is not in the table at all is reported as unknown for its log
source. Either way the rule is reported, never silently missed.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["FieldMap", "LogSource", "LOG_SOURCES", "REGISTRY_ROOTS", "EVENT_TYPES", "mapping_rows"]

# Kinds of field.
PROCESS_TEXT = "process text"  # a text of the event's process: a filter field of the process table
PROCESS_NUMBER = "process number"  # a number of the event's process (pid, parent_pid)
PARENT_TEXT = "parent process text"  # a text of the event's process's parent: a parent.* filter field
PATH = "path"  # the event's path, as the filter sees it
DETAIL = "detail member"  # one member of the event's detail (its JSON text)
REGISTRY_DETAILS = "registry data"  # the Data member of a registry value, read the Sysmon way
EVENT_TYPE = "event type"  # the operation, named the Sysmon way
ENDPOINT_IP = "endpoint address"  # one address of a network path "src:port -> dst:port"
ENDPOINT_PORT = "endpoint port"  # one port of the network path
INITIATED = "initiated"  # which network operations this machine started
PROTOCOL = "protocol"  # tcp or udp, from the operation name
UNSUPPORTED = "unsupported"


@dataclass(frozen=True)
class FieldMap:
    """Where one Sigma field lives in this log."""

    kind: str
    #: The filter field (PROCESS_TEXT, PROCESS_NUMBER, PARENT_TEXT, PATH), the detail key
    #: (DETAIL), "source"/"destination" (endpoints), or the reason (UNSUPPORTED).
    target: str
    #: How values are read, as the README shows it.
    note: str = ""


@dataclass(frozen=True)
class LogSource:
    """A Sigma log source category and the events it stands for."""

    category: str
    #: What the pre-selection keeps, in words.
    events: str
    #: The pre-selection as filter leaves, all of which must hold: header
    #: leaves (class, operation, result), then leaves on the detail text.
    selection: list[Any]
    fields: dict[str, FieldMap]

    def tree(self, condition: Any) -> Any:
        """The whole filter of a rule with this `condition`: the header leaves
        first, then the condition, then the detail leaves, so that the detail
        text (costly to make) is made only for events the rest accepts."""
        header = [leaf for leaf in self.selection if leaf[0] != "detail"]
        detail = [leaf for leaf in self.selection if leaf[0] == "detail"]
        return {"AND": [*header, condition, *detail]}


def _op(*names: str) -> list[Any]:
    """A leaf selecting events whose operation is one of `names` exactly."""
    return ["operation", "regex", "|".join(f"^{n}$" for n in names)]


def _class(name: str) -> list[Any]:
    return ["event_class", "==", name]


_SUCCESS = ["result", "regex", "^SUCCESS$"]

# Fields of the event's own process, in every log source.
_PROCESS = {
    "Image": FieldMap(PROCESS_TEXT, "image_path", "the event's process's executable"),
    "ProcessId": FieldMap(PROCESS_NUMBER, "pid"),
    "User": FieldMap(PROCESS_TEXT, "user", "DOMAIN\\user as the log holds it"),
}

_PROCESS_CREATION = {
    **_PROCESS,
    "CommandLine": FieldMap(PROCESS_TEXT, "command_line"),
    "IntegrityLevel": FieldMap(PROCESS_TEXT, "integrity", "Low, Medium, High, System as the log names them"),
    "CurrentDirectory": FieldMap(DETAIL, "Current directory", "the Process Start detail"),
    "ParentProcessId": FieldMap(PROCESS_NUMBER, "parent_pid"),
    "Description": FieldMap(PROCESS_TEXT, "description"),
    "Company": FieldMap(PROCESS_TEXT, "company"),
    "ParentImage": FieldMap(PARENT_TEXT, "parent.image_path", "the parent process's executable; absent (null) "
                                                              "when the log holds no parent process"),
    "ParentCommandLine": FieldMap(PARENT_TEXT, "parent.command_line", "absent (null) when the log holds no "
                                                                      "parent process"),
    "ParentUser": FieldMap(PARENT_TEXT, "parent.user", "DOMAIN\\user; absent (null) when the log holds no "
                                                       "parent process"),
    "OriginalFileName": FieldMap(UNSUPPORTED, "the log does not record the original file name"),
    "Hashes": FieldMap(UNSUPPORTED, "the log does not record hashes"),
}

_FILE = {**_PROCESS, "TargetFilename": FieldMap(PATH, "path", "the file's path as the log holds it")}

#: Long registry root names in rule values, and the short ones the log writes.
REGISTRY_ROOTS: dict[str, str] = {
    "HKEY_LOCAL_MACHINE": "HKLM",
    "HKEY_CURRENT_USER": "HKCU",
    "HKEY_USERS": "HKU",
    "HKEY_CLASSES_ROOT": "HKCR",
    "HKEY_CURRENT_CONFIG": "HKCC",
}

#: Sysmon's EventType values and the operations they name.
EVENT_TYPES: dict[str, str] = {
    "CreateKey": "RegCreateKey",
    "DeleteKey": "RegDeleteKey",
    "RenameKey": "RegRenameKey",
    "SetValue": "RegSetValue",
    "DeleteValue": "RegDeleteValue",
}

_REGISTRY = {
    **_PROCESS,
    "TargetObject": FieldMap(PATH, "path", "key or value path; HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, "
                                           "HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG in values read as HKLM, HKCU, "
                                           "HKU, HKCR, HKCC, the roots the log writes"),
    "Details": FieldMap(REGISTRY_DETAILS, "Data", "the value's Data; \"DWORD (0x0000000N)\" and "
                                                  "\"QWORD (0x...-0x...)\" read as that type and number, "
                                                  "\"Binary Data\" as a REG_BINARY value"),
    "EventType": FieldMap(EVENT_TYPE, "operation", "CreateKey, DeleteKey, RenameKey, SetValue, DeleteValue read as "
                                                   "the RegCreateKey, ... operations"),
    "NewName": FieldMap(UNSUPPORTED, "the filter cannot read a renamed key's new name yet"),
}

_NETWORK = {
    **_PROCESS,
    "SourceIp": FieldMap(ENDPOINT_IP, "source", "the first address of the path, numeric (IPv6 as eight groups of "
                                                "four hex digits; rule values are normalised to that form)"),
    "SourcePort": FieldMap(ENDPOINT_PORT, "source", "the first port of the path, numeric"),
    "DestinationIp": FieldMap(ENDPOINT_IP, "destination", "the second address of the path, numeric"),
    "DestinationPort": FieldMap(ENDPOINT_PORT, "destination", "the second port of the path, numeric"),
    "Initiated": FieldMap(INITIATED, "operation", "true: TCP Connect, TCP Reconnect, UDP Send; false: TCP Accept, "
                                                  "UDP Receive"),
    "Protocol": FieldMap(PROTOCOL, "operation", "tcp or udp, from the operation's prefix"),
    "DestinationHostname": FieldMap(UNSUPPORTED, "the filter sees endpoints as numbers, not host names"),
    "SourceHostname": FieldMap(UNSUPPORTED, "the filter sees endpoints as numbers, not host names"),
}

_REGISTRY_OPS = ("RegCreateKey", "RegSetValue", "RegDeleteKey", "RegDeleteValue", "RegRenameKey")

#: The table: Sigma log source category -> events and fields.
LOG_SOURCES: dict[str, LogSource] = {s.category: s for s in (
    LogSource("process_creation", "Process Start events (the new process's own first event)",
              [_class("Process"), _op("Process Start")], _PROCESS_CREATION),
    LogSource("image_load", "Load Image events",
              [_class("Process"), _op("Load Image")],
              {**_PROCESS, "ImageLoaded": FieldMap(PATH, "path", "the loaded image's path")}),
    LogSource("file_event", "CreateFile events that created, overwrote or superseded a file (detail OpenResult)",
              [_class("File System"), _op("CreateFile"),
               ["detail", "regex", '"OpenResult": "(?:Created|Overwritten|Superseded)"']], _FILE),
    LogSource("file_delete", "successful SetDispositionInformationFile/-Ex events with Delete: True",
              [_class("File System"), _op("SetDispositionInformationFile", "SetDispositionInformationEx"), _SUCCESS,
               ["detail", "regex", '"Delete": "True"']], _FILE),
    LogSource("file_access", "CreateFile events (every open, whatever its result)",
              [_class("File System"), _op("CreateFile")], _FILE),
    LogSource("registry_event", "successful RegCreateKey, RegSetValue, RegDeleteKey, RegDeleteValue, RegRenameKey",
              [_class("Registry"), _op(*_REGISTRY_OPS), _SUCCESS], _REGISTRY),
    LogSource("registry_add", "successful RegCreateKey events",
              [_class("Registry"), _op("RegCreateKey"), _SUCCESS], _REGISTRY),
    LogSource("registry_set", "successful RegSetValue events",
              [_class("Registry"), _op("RegSetValue"), _SUCCESS], _REGISTRY),
    LogSource("registry_delete", "successful RegDeleteKey and RegDeleteValue events",
              [_class("Registry"), _op("RegDeleteKey", "RegDeleteValue"), _SUCCESS], _REGISTRY),
    LogSource("network_connection", "successful TCP Connect, Reconnect, Accept and UDP Send, Receive events",
              [_class("Network"), _op("TCP Connect", "TCP Reconnect", "TCP Accept", "UDP Send", "UDP Receive"),
               _SUCCESS],
              _NETWORK),
)}


def mapping_rows() -> list[tuple[str, str, str, str, str]]:
    """The table as rows: (log source, Sigma field, kind, where, note)."""
    rows = []
    for source in LOG_SOURCES.values():
        for name, f in source.fields.items():
            rows.append((source.category, name, f.kind, f.target, f.note))
    return rows
