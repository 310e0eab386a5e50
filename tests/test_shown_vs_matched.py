"""The text read_events_batch shows against the text filter_events matches, row by row.

Both come from one implementation with a style option; they are equal except where the
filter is documented to match a plainer text: PlugAndPlay with sub-operation 0 (rows show
its StartDevice name), a network operation without a name (no "TCP "/"UDP " before it), the
category (the table's entry, not refined from the payload) and network paths (numbers, not
host and port names).

Each row is checked three ways: the matched text selects the event as a grouped pattern
`^(?:text)$` (the group keeps the exact-name shortcut out of the way) and as a plain
`^text$` (which may take the shortcut and match by code); and where the shown text differs,
the grouped shown text does not select the event.
"""

import re

import pytest

from tests.pml_payloads_other import open_result
from tests.pml_writer import (
    FILE_SYSTEM,
    NETWORK,
    PROCESS,
    REGISTRY,
    PmlWriter,
    fs_payload,
    load_image_payload,
    network_payload,
    registry_payload,
)

QUERY_INFORMATION_FILE, PLUG_AND_PLAY, CREATE_FILE = 25, 47, 20
SRC, DST = "10.0.0.5", "10.1.2.3"
NUMERIC_PATH = f"{SRC}:49152 -> {DST}:443"


def _fs(operation, sub_operation=0, path="C:\\Windows\\win.ini", **kw):
    return dict(event_class=FILE_SYSTEM, operation=operation,
                details=fs_payload(path, sub_operation=sub_operation, **kw))


def _net(operation, tcp=True):
    return dict(event_class=NETWORK, operation=operation,
                details=network_payload(SRC, 49152, DST, 443, tcp=tcp))


# (event, field, shown text, matched text)
CASES = [
    (_fs(QUERY_INFORMATION_FILE, 5), "operation", "QueryStandardInformationFile", "QueryStandardInformationFile"),
    (_fs(QUERY_INFORMATION_FILE, 0), "operation", "QueryInformationFile", "QueryInformationFile"),
    (_fs(QUERY_INFORMATION_FILE, 200), "operation", "<Unknown>", "<Unknown>"),
    (_fs(PLUG_AND_PLAY, 0), "operation", "StartDevice", "PlugAndPlay"),
    (_fs(PLUG_AND_PLAY, 1), "operation", "QueryRemoveDevice", "QueryRemoveDevice"),
    (_fs(CREATE_FILE, 3), "operation", "CreateFile", "CreateFile"),  # no sub-operations: the byte is no name
    (_fs(99), "operation", "<Unknown: 99>", "<Unknown: 99>"),
    (_net(2), "operation", "TCP Send", "TCP Send"),
    (_net(3, tcp=False), "operation", "UDP Receive", "UDP Receive"),
    (_net(12), "operation", "TCP <Unknown: 12>", "<Unknown: 12>"),
    (dict(event_class=NETWORK, operation=2, details=b"\x04"), "operation", "Send", "Send"),  # no room for flags
    (dict(event_class=PROCESS, operation=1), "operation", "Process Create", "Process Create"),
    (dict(event_class=7, operation=3), "operation", "<Unknown: 3>", "<Unknown: 3>"),
    (dict(event_class=PROCESS, operation=5, result=0), "result", "SUCCESS", "SUCCESS"),
    (dict(event_class=PROCESS, operation=5, result=0x103), "result", "", ""),
    (dict(event_class=PROCESS, operation=5, result=0xC00000C1), "result", "BAD NETWORK PATH", "BAD NETWORK PATH"),
    (dict(event_class=PROCESS, operation=5, result=0xBEEF), "result", "0xBEEF", "0xBEEF"),
    (dict(event_class=REGISTRY, operation=1, details=registry_payload(1, "HKCU\\Key"), extra=open_result(0, 1)),
     "category", "Write", "Read"),
    (dict(event_class=REGISTRY, operation=5, details=registry_payload(5, "HKCU\\Key")), "category", "Read", "Read"),
    (_fs(CREATE_FILE, fields={27: ("u8", 2)}), "category", "Write", ""),
    (_fs(QUERY_INFORMATION_FILE, 5), "category", "Read Metadata", "Read Metadata"),
    (_net(2), "path", f"server:49152 -> {DST}:https", NUMERIC_PATH),
    (_net(2, tcp=False), "path", f"server:49152 -> {DST}:443", NUMERIC_PATH),  # 443 is named for TCP only
    (_fs(CREATE_FILE), "path", "C:\\Windows\\win.ini", "C:\\Windows\\win.ini"),
    (dict(event_class=PROCESS, operation=5, details=load_image_payload("C:\\a.dll")), "path", "C:\\a.dll",
     "C:\\a.dll"),
]


def _escaped(text):
    """text with the regular-expression metacharacters escaped (blanks stay as they are)."""
    return re.sub(r"([\\^$.|?*+()\[\]{}])", r"\\\1", text)


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    from nimbrel_reader import NimbrelReaderCore

    w = PmlWriter()
    w.add_host(SRC, "server")
    w.add_port(443, True, "https")
    for event, _, _, _ in CASES:
        w.add_event(**event)
    path = tmp_path_factory.mktemp("texts") / "texts.pml"
    w.write(path)
    r = NimbrelReaderCore(str(path))
    yield r
    r.close()


@pytest.mark.parametrize("index", range(len(CASES)),
                         ids=[f"{c[1]}-{c[2] or 'empty'}" for c in CASES])
def test_shown_text_and_matched_text(reader, index):
    _, field, shown, matched = CASES[index]
    (row,) = reader.read_events_batch([index], [field], 0)
    assert row[field] == shown

    grouped = reader.filter_events([field, "regex", f"^(?:{_escaped(matched)})$"], 0, 1)
    plain = reader.filter_events([field, "regex", f"^{_escaped(matched)}$"], 0, 1)
    assert index in grouped
    assert index in plain
    if shown != matched:
        assert index not in reader.filter_events([field, "regex", f"^(?:{_escaped(shown)})$"], 0, 1)
