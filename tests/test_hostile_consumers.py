"""Hostile texts and values from a log reach SQL, summaries, datasets and the
terminal without breaking them: texts that are not valid Unicode, files
named in queries, out-of-range times, outputs inside a dataset, characters
that steer a terminal."""

import json

import pytest

import nimbrel_reader
from nimbrel_reader import cli
from tests.pml_payloads_other import network_detail_payload, reg_set_value_payload, reg_sz
from tests.pml_writer import FILE_SYSTEM, NETWORK, REGISTRY, PmlWriter, filetime, fs_payload

pytest.importorskip("duckdb")

T0 = filetime(2024, 3, 1, 9, 30, 0)
REG_SET_VALUE, TCP_SEND = 4, 2


def _log(*events, first_time=T0, computer="WS-01"):
    """A small log: one process, a plain file event, then `events` (add_event keyword dicts)."""
    w = PmlWriter(computer_name=computer)
    w.add_process(1, process_id=100, process_name="a.exe")
    w.add_event(process_index=1, timestamp=first_time, event_class=FILE_SYSTEM, operation=20,
                details=fs_payload("C:\\plain.txt"))
    for k, e in enumerate(events, 1):
        w.add_event(process_index=1, timestamp=T0 + k, **e)
    return w


def _network(pairs):
    return dict(event_class=NETWORK, operation=TCP_SEND, details=network_detail_payload(60, pairs))


def _reg_sz(text):
    return dict(event_class=REGISTRY, operation=REG_SET_VALUE, details=reg_set_value_payload(1, reg_sz(text)))


# ---------------------------------------------------------------- invalid Unicode in detail JSON

# Lone surrogates (a key of a network pair, a REG_SZ value) and, with a
# single-byte text, bytes that are not UTF-8: the detail stays valid JSON.
BAD_DETAILS = {
    "network key": (_network([("\ud800", "v")]), "\\ud800"),
    "low surrogate value": (_network([("k", "x\udc00y")]), "x\\udc00y"),
    "REG_SZ": (_reg_sz("val\ud800ue"), "val\\ud800ue"),
}


def _texts(detail):
    return [*detail.keys(), *detail.values()]


@pytest.mark.parametrize("event, shown", BAD_DETAILS.values(), ids=BAD_DETAILS)
def test_a_detail_that_is_not_unicode_is_valid_json_everywhere(write_log, event, shown):
    path = write_log(_log(*[event] * 3))
    with nimbrel_reader.open(path) as log:
        # Strict JSON, whose value is the escaped form the string columns show.
        texts = log.to_arrow(["detail"])["detail"].to_pylist()
        assert all(shown in _texts(json.loads(t)) for t in texts[1:])
        assert log.sql("SELECT count(*) FROM events WHERE json_valid(detail)").fetchall() == [(4,)]
        got = log.sql("SELECT detail->>'$.Data' FROM events WHERE detail->>'$.Type' = 'REG_SZ'").fetchall()
        assert got == ([(shown,)] * 3 if "REG_SZ" in texts[1] else [])
        # The events dicts keep the core's text: the surrogate itself.
        details = [e["detail"] for e in log.events(["detail"])][1:]
        assert all(shown.encode().decode("unicode_escape") in _texts(d) for d in details)
        s = log.summary(files=True, registry=True, network=True)
        assert s["processes"][0]["events"] == 4
        assert [r["events"] for r in s["network"]] == ([3] if "Length" in texts[1] and "Type" not in texts[1] else [])
