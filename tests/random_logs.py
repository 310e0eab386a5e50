"""Small random logs of every event class, with texts meant to trip writers up.

`random_log(seed, is_64bit)` gives the same log for the same arguments: the
events of `bench.biglog`'s templates (file system, registry, process, network
and profiling payloads) in a random order, with random processes, threads,
results, durations and times (unset, before 1970, beyond what nanoseconds
since 1970 can hold), processes whose texts start like spreadsheet formulas,
hold quotes, commas, line breaks, unpaired surrogates, and paths whose
single-byte characters are not UTF-8. `damaged` event indices point past the
end of the file, so a reader must skip them.
"""

from __future__ import annotations

import random

from bench.biglog import _templates
from tests.pml_writer import FILETIME_UNIX_EPOCH, NETWORK, REGISTRY, Event, PmlWriter, filetime, registry_payload

HOSTILE_TEXTS = [
    "=cmd|' /C calc'!A0",
    "+1+1",
    "-2",
    "@SUM(A1)",
    "\tTab",
    "\rReturn",
    'say "hi", then\nbreak',
    "evil\udc00.exe",
    "high \ud800 alone",
    "caf\u00e9 \u6f22\u5b57 \U0001f600",
    "back\\slash\\u0041",
    "",
]

# Times: ordinary ones, an unset one, one before 1970 (shown as its number),
# one after 2262 (beyond timestamp[ns]) and the largest FILETIME.
_T0 = filetime(2024, 5, 1, 12, 0, 0)
ODD_TIMES = [0, FILETIME_UNIX_EPOCH, FILETIME_UNIX_EPOCH - 1, filetime(2300, 1, 1), 2**64 - 1]


def random_log(seed: int, is_64bit: bool = True, n_events: int = 24, damaged: tuple[int, ...] = ()) -> PmlWriter:
    rng = random.Random(seed)
    w = PmlWriter(is_64bit=is_64bit, computer_name="GOLDEN")
    pv = w.pvoid
    for idx in range(4):
        def text() -> str:
            return rng.choice(HOSTILE_TEXTS)

        w.add_process(idx, process_id=rng.randrange(4, 70000), parent_process_id=rng.randrange(0, 9000),
                      process_name=text() or f"p{idx}.exe", image_path=text(), command_line=text(), user=text(),
                      company=text(), version=text(), description=text(), integrity=rng.choice(["System", "Medium"]),
                      session_number=rng.randrange(3), authentication_id=rng.randrange(2**40),
                      is_virtualized=rng.choice([0, 1, 2]), is_64bit=rng.randrange(2), start_time=_T0)
    w.add_host("93.184.216.34", "example.com")
    w.add_port(443, 1, "https")
    templates = _templates(pv)
    for i in range(n_events):
        r = rng.random()
        if r < 0.1:
            # A registry path of single-byte characters that are not UTF-8,
            # or of a formula start.
            raw = rng.choice([b"HKLM\\caf\xe9\xff", b"=HKLM\\x", b"-HKCU\\y"])
            e = Event(event_class=REGISTRY, operation=0, details=registry_payload(0, raw, ascii=True))
        else:
            t = rng.choice(templates)
            e = Event(event_class=t.event_class, operation=t.operation, details=t.details, extra=t.extra,
                      result=t.result, stack=list(t.stack))
        e.process_index = rng.choice([0, 1, 2, 3, 9])  # 9 is not in the process table
        e.tid = rng.randrange(2**32)
        e.duration = rng.choice([0, 1, 12_345, 10**7, 2**63, 2**64 - 1])
        e.timestamp = rng.choice(ODD_TIMES) if rng.random() < 0.2 else _T0 + rng.randrange(10**12)
        e.result = rng.choice([e.result, 0, 0x103, 0xC0000034, 0xBEEF0001])
        if e.event_class == NETWORK and rng.random() < 0.3:
            e.stack = [rng.randrange(2**(8 * pv)) for _ in range(3)]
        w.events.append(e)
    if damaged:
        w.build()
        w.event_offsets = [2**32 + 7 if i in damaged else o for i, o in enumerate(w.layout["event_offsets"])]
    return w


# Texts of details (and paths) that writers must carry exactly: control
# characters JSON writes in short or long form, formula starts, quotes and
# commas, unpaired surrogates, and DEL.
DETAIL_TEXTS = [
    "\x01\x08\x0c\x1f\x7f end",
    "=HYPERLINK(\"x\")",
    "+SUM(1)",
    "-1,2",
    "@me",
    "\ttab\r\nline",
    "lone \udc80 and \ud800",
    "q\"u,o\\te",
    "0042",
]


def hostile_log(is_64bit: bool = True) -> PmlWriter:
    """A log whose details hold everything a writer of text formats can get
    wrong: control bytes, formula starts, lone surrogates, single-byte texts
    that are not UTF-8, network pairs repeating keys (their own and
    "Length"), numbers of many digits; processes and paths of the same."""
    from tests import pml_payloads_other as other

    w = PmlWriter(is_64bit=is_64bit, computer_name="HOSTILE")
    for idx, name in enumerate(["=calc.exe", "+x.exe", "-y.exe", "@z.exe", "\tt.exe", "\rr.exe"]):
        w.add_process(idx, process_id=100 + idx, process_name=name, image_path=DETAIL_TEXTS[idx],
                      command_line=DETAIL_TEXTS[-1 - idx], user="D\\u", start_time=_T0)
    events = []
    for k, text in enumerate(DETAIL_TEXTS):
        events.append(Event(event_class=REGISTRY, operation=4,
                            details=other.reg_set_value_payload(1, other.reg_sz(text), path="HKCU\\" + text)))
        events.append(Event(event_class=REGISTRY, operation=14,
                            details=other.reg_second_string_payload(14, text, path=text)))
        events.append(Event(event_class=NETWORK, operation=2, details=other.network_detail_payload(
            k, [("Length", "7"), (text, text), (text, "2"), ("mss", "18446744073709551616"), ("n", "0007")])))
    for raw in (b"caf\xe9\xff", b"=\x80\x81", b"ok\xed\xa0\x80"):
        events.append(Event(event_class=REGISTRY, operation=14,
                            details=other.reg_second_string_payload(14, raw, path=raw, ascii=True)))
        events.append(Event(event_class=REGISTRY, operation=0, details=registry_payload(0, raw, ascii=True)))
    for k, e in enumerate(events):
        e.process_index = k % 7  # 6 names no process
        e.tid = k
        e.timestamp = _T0 + 10_000 * k
        e.stack = [0x1000 * (k + 1), 2**(8 * w.pvoid) - 1] if k % 3 else []
        w.events.append(e)
    return w
