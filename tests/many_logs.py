"""Sets of small logs for the multi-log tests: a computer name, a start time and a number of events each."""

from __future__ import annotations

from tests.pml_writer import FILE_SYSTEM, REGISTRY, PmlWriter, filetime, fs_payload, registry_payload

PROCESS_NAMES = ("System", "svchost.exe", "notepad.exe")


def capture(computer: str = "WS-01", start: tuple[int, ...] = (2024, 3, 1, 9, 0, 0), events: int = 10,
            tag: str = "") -> PmlWriter:
    """A log of `events` events one millisecond apart from `start`, by three processes.

    Paths name the log's `tag` and the event's number, so rows of different
    logs never look alike.
    """
    w = PmlWriter(computer_name=computer)
    for k, name in enumerate(PROCESS_NAMES):
        w.add_process(k, process_id=100 + k, process_name=name, image_path=f"C:\\Windows\\{name}")
    t0 = filetime(*start)
    for i in range(events):
        if i % 4 == 3:
            w.add_event(process_index=i % 3, tid=i, event_class=REGISTRY, operation=0, timestamp=t0 + i * 10_000,
                        details=registry_payload(0, f"HKLM\\Software\\{tag}\\{i}"))
        else:
            w.add_event(process_index=i % 3, tid=i, event_class=FILE_SYSTEM, operation=20,
                        timestamp=t0 + i * 10_000, duration=i, details=fs_payload(f"C:\\{tag}\\file{i}.txt"))
    return w
