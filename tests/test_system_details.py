"""System description texts from the file header."""

import pytest

from tests.pml_writer import PmlWriter


@pytest.mark.parametrize(
    "windows, service_pack, expected",
    [
        ((10, 0, 19045, 2965), "", "Windows 10 (build 19045.2965)"),
        ((10, 0, 21999, 1), "", "Windows 10 (build 21999.1)"),
        ((10, 0, 22000, 0), "", "Windows 11 (build 22000.0)"),
        ((6, 1, 7601, 0), "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.0)"),
        ((6, 0, 6002, 0), "", "Windows Vista (build 6002.0)"),
        ((6, 2, 9200, 0), "", "Windows 8 (build 9200.0)"),
        ((6, 3, 9600, 0), "", "Windows 8.1 (build 9600.0)"),
        ((6, 4, 1, 2), "", "Windows 6.4 (build 1.2)"),
        ((10, 1, 5, 0), "", "Windows 10.1 (build 5.0)"),
        ((5, 2, 3790, 0), "", "Windows 5.2 (build 3790.0)"),
    ],
)
def test_operating_system(open_log, windows, service_pack, expected):
    r = open_log(PmlWriter(windows=windows, service_pack=service_pack))
    assert r.system_details()["Operating System"] == expected


@pytest.mark.parametrize(
    "ram, expected",
    [
        (16 * 2**30, "16 GB"),
        (8_000_000_000, "7.5 GB"),
        (0, "0 GB"),
        (128 * 2**30, "1.3e+02 GB"),
        (137438953472, "1.3e+02 GB"),
        (2**64 - 1, "1.7e+10 GB"),
    ],
)
def test_memory_text(open_log, ram, expected):
    assert open_log(PmlWriter(ram=ram)).system_details()["Memory (RAM)"] == expected


def test_all_entries(open_log):
    d = open_log(PmlWriter(is_64bit=False, computer_name="HOST", system_root="C:\\WINNT", processors=12)).system_details()
    assert d == {
        "Computer Name": "HOST",
        "Operating System": "Windows 10 (build 19045.2965)",
        "System Root": "C:\\WINNT",
        "Logical Processors": "12",
        "Memory (RAM)": "16 GB",
        "System Type": "32-bit",
    }


@pytest.mark.parametrize(
    "name, expected",
    [
        ("ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"),  # all 16 units, no terminator
        ("ABCDE\0GHIJ", "ABCDE"),  # a zero unit ends the text
        ("Ünïcødé-€", "Ünïcødé-€"),
    ],
)
def test_computer_name(open_log, name, expected):
    assert open_log(PmlWriter(computer_name=name)).system_details()["Computer Name"] == expected
