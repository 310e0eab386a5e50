"""Regular expressions of filter leaves: the behaviours a user of ECMAScript patterns relies on."""

import pytest

from tests.pml_writer import FILE_SYSTEM, PmlWriter, filetime, fs_payload

T0 = filetime(2024, 1, 15, 10, 30, 0)


def path_log(open_log, paths):
    w = PmlWriter()
    w.add_process(1, process_id=4)
    for p in paths:
        w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=23, timestamp=T0,
                    details=fs_payload(p, pvoid=w.pvoid))
    return open_log(w)


def matching_paths(open_log, pattern, paths):
    r = path_log(open_log, paths)
    return [paths[i] for i in r.filter_events(["path", "regex", pattern], 0)]


@pytest.mark.parametrize(
    "pattern, paths, expected",
    [
        # $ only at the very end, ^ only at the very start
        ("c$", ["abc", "abc\n", "abc\r\n", "c\nx"], ["abc"]),
        ("^abc", ["abc", "x\nabc", "\nabc"], ["abc"]),
        # . matches neither CR nor LF, but any other character
        ("^a.b$", ["a\nb", "a\rb", "a\tb", "a b", "a\x0bb"], ["a\tb", "a b", "a\x0bb"]),
        # \d \w \s are ASCII classes
        ("\\d", ["\u0663", "x7"], ["x7"]),
        ("^\\w+$", ["abc_09", "é", "x-y"], ["abc_09"]),
        ("\\s", ["a\u00a0b", "a b", "a\tb", "ab"], ["a b", "a\tb"]),
        # case folding of ASCII letters only
        ("ABC", ["abc", "xAbCx", "ab"], ["abc", "xAbCx"]),
        ("^[a-c]+$", ["ABC", "abc", "abd"], ["ABC", "abc"]),
        ("É", ["é", "É"], ["É"]),
        # texts are matched as UTF-8 bytes: one non-ASCII character is several
        ("^.$", ["é", "e"], ["e"]),
        ("^..$", ["é", "ee"], ["é", "ee"]),
        # ECMAScript escapes
        ("\\u0041", ["a", "b"], ["a"]),
        ("\\x41\\x2e", ["a.", "ab"], ["a."]),
        ("\\.dll$", ["C:\\x.DLL", "C:\\xdll", "C:\\x.dll.bak"], ["C:\\x.DLL"]),
        ("\\\\temp\\\\", ["C:\\Temp\\a", "C:\\temp", "C:/temp/"], ["C:\\Temp\\a"]),
        # a back-reference to a group that did not take part matches the empty text
        ("^(x)?\\1b$", ["b", "xxb", "xb"], ["b", "xxb"]),
        # empty alternatives and the empty pattern match everything
        ("", ["a", ""], ["a", ""]),
        ("zz|", ["a", ""], ["a", ""]),
        ("|zz", ["a"], ["a"]),
        ("(?:)", ["a"], ["a"]),
        # plain alternatives: substring tests, same answers
        ("windows|TEMP", ["C:\\WINDOWS\\x", "c:\\temp", "C:\\tmp", "D:\\Windowz"], ["C:\\WINDOWS\\x", "c:\\temp"]),
        ("é|ü", ["café", "CAFÉ", "über"], ["café", "über"]),
        ("a b", ["A B", "ab"], ["A B"]),
        ("#/-,:;=<>!@%&\"'~`", ["x#/-,:;=<>!@%&\"'~`y"], ["x#/-,:;=<>!@%&\"'~`y"]),
    ],
)
def test_pattern_behaviour(open_log, pattern, paths, expected):
    assert matching_paths(open_log, pattern, paths) == expected


def test_patterns_on_process_fields(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=1, process_name="svchost.exe", command_line="svchost.exe -k netsvcs\nsecond")
    w.add_process(2, process_id=2, process_name="SVCHOST.EXE", command_line="x")
    w.add_process(3, process_id=3, process_name="svchost.exe.bak", command_line="y")
    w.add_process(4, process_id=4, process_name="svchostxexe", command_line="z")
    for idx in (1, 2, 3, 4):
        w.add_event(process_index=idx, timestamp=T0)
    r = open_log(w)
    assert r.filter_events(["process_name", "regex", "^svchost\\.exe$"], 0) == [0, 1]
    assert r.filter_events(["process_name", "regex", "svchost"], 0) == [0, 1, 2, 3]
    assert r.filter_events(["command_line", "regex", "netsvcs$"], 0) == []
    assert r.filter_events(["command_line", "regex", "netsvcs.second"], 0) == []
    assert r.filter_events(["command_line", "regex", "netsvcs\\nsecond$"], 0) == [0]
    assert r.filter_events(["command_line", "regex", "^second"], 0) == []


def test_runaway_backtracking_is_an_error_not_a_non_match(open_log):
    r = path_log(open_log, ["C:\\x", "a" * 40 + "!"])
    with pytest.raises(RuntimeError, match=r"^Regex match failed: pattern '\^\(a\+\)\+\$': match limit exceeded"):
        r.filter_events(["path", "regex", "^(a+)+$"], 0)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_runaway_pattern_on_a_crafted_log_raises_promptly(write_log, threads):
    """Each of these paths would cost the pattern minutes of backtracking
    (a 40-character run); the engine's limits stop the first one within
    milliseconds and the call names the pattern. Short runs stay inside the
    limits and are no error."""
    import nimbrel_reader
    from tests.crafted_logs import backtracking_paths

    where = ["path", "regex", "(\\w|\\w\\w)*,$"]
    with nimbrel_reader.open(write_log(backtracking_paths(events=1_000, word_chars=40))) as log:
        for call in (log.count, log.indices):
            with pytest.raises(RuntimeError, match=r"^Regex match failed: pattern '\(\\w\|\\w\\w\)\*,\$'"):
                call(where, threads=threads)
    with nimbrel_reader.open(write_log(backtracking_paths(events=50, word_chars=12))) as log:
        assert log.count(where, threads=threads) == 0


def test_a_long_pattern_is_cut_in_the_message(open_log):
    r = path_log(open_log, ["a" * 40 + "!"])
    pattern = "^(a+)+$|" + "|".join(f"q{k}" for k in range(200))
    with pytest.raises(RuntimeError) as info:
        r.filter_events(["path", "regex", pattern], 0)
    assert "^(a+)+$|q0|q1" in str(info.value) and pattern not in str(info.value) and "...'" in str(info.value)


def test_runaway_backtracking_in_process_text_is_an_error(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=1, process_name="a" * 40 + "!")
    w.add_event(process_index=1, timestamp=T0)
    r = open_log(w)
    with pytest.raises(RuntimeError, match=r"^Regex match failed: pattern '\^\(a\|aa\)\+\$': "):
        r.filter_events(["process_name", "regex", "^(a|aa)+$"], 0)


def test_long_texts_and_long_patterns(open_log):
    long_path = "C:\\" + "x" * 30000 + "\\end.dll"
    r = path_log(open_log, [long_path, "C:\\short.dll"])
    assert r.filter_events(["path", "regex", "^C:\\\\x*\\\\end\\.dll$"], 0) == [0]
    assert r.filter_events(["path", "regex", "(x|y)*\\\\end"], 0) == [0]
    alternatives = "|".join(f"needle{i}" for i in range(20000))  # far beyond what one compiled pattern may hold
    assert r.filter_events(["path", "regex", alternatives + "|short"], 0) == [1]
