"""The readable filter language of --where: expressions against the trees they compile to, and errors that
point at the place where the text went wrong."""

import pytest

from nimbrel_reader.cli import main
from nimbrel_reader.expression import FilterSyntaxError, compile_expression
from tests.pml_writer import FILE_SYSTEM, PmlWriter, filetime, fs_payload

CREATE_FILE = 20


@pytest.mark.parametrize("text, tree", [
    ('process_name == "powershell.exe" and path ~ \'\\.ps1$\' and not result == "SUCCESS"',
     {"AND": [["process_name", "regex", "^powershell\\.exe$"], ["path", "regex", "\\.ps1$"],
              {"NOT": ["result", "regex", "^SUCCESS$"]}]}),
    # Backslashes and pattern characters stand for themselves inside quotes, and the value is escaped.
    (r"path == 'C:\Temp\a(1).txt'", ["path", "regex", r"^C:\\Temp\\a\(1\)\.txt$"]),
    (r'path ~ "\d{3}\.tmp$"', ["path", "regex", r"\d{3}\.tmp$"]),
    ("user == 'it''s'", ["user", "regex", "^it's$"]),  # a doubled quote is one quote
    ('command_line contains "-enc"', ["command_line", "contains", "-enc"]),
    ("result != SUCCESS", {"NOT": ["result", "regex", "^SUCCESS$"]}),
    ("path !~ '\\.dll$'", {"NOT": ["path", "regex", "\\.dll$"]}),
    # Numbers keep their operators and become numbers; quoted values stay texts.
    ("pid == 4", ["pid", "==", 4]),
    ("pid>=0x10", ["pid", ">=", 16]),
    ("tid != -1", ["tid", "!=", -1]),
    ("duration > 0.25", ["duration", ">", 0.25]),
    ('pid == "4"', ["pid", "==", "4"]),
    ("virtualized == true", ["virtualized", "==", True]),
    ("timestamp >= 2024-03-01T09:30:00", ["timestamp", ">=", "2024-03-01T09:30:00"]),
    ('event_class == "File System"', ["event_class", "==", "File System"]),
    ("authentication_id == 00000000:000003e7", ["authentication_id", "==", "00000000:000003e7"]),
    # and binds tighter than or; parentheses group; runs of one operator are one node.
    ("pid == 1 or pid == 2 and tid == 3",
     {"OR": [["pid", "==", 1], {"AND": [["pid", "==", 2], ["tid", "==", 3]]}]}),
    ("(pid == 1 or pid == 2) and tid == 3",
     {"AND": [{"OR": [["pid", "==", 1], ["pid", "==", 2]]}, ["tid", "==", 3]]}),
    ("pid == 1 OR pid == 2 Or pid == 3", {"OR": [["pid", "==", 1], ["pid", "==", 2], ["pid", "==", 3]]}),
    ("not not pid == 1", {"NOT": {"NOT": ["pid", "==", 1]}}),
    ("not (pid == 1 and tid == 2)", {"NOT": {"AND": [["pid", "==", 1], ["tid", "==", 2]]}}),
    # The fields filters know beyond the event fields.
    ("detail_text ~ 'Length: 4096'", ["detail_text", "regex", "Length: 4096"]),
    ("parent.process_name == cmd.exe", ["parent.process_name", "regex", "^cmd\\.exe$"]),
    ("parent.pid == 4", ["parent.pid", "==", 4]),
])
def test_expressions_compile_to_trees(text, tree):
    assert compile_expression(text) == tree


@pytest.mark.parametrize("text, message, column", [
    ("", "the filter is empty", 1),
    ("pid ==", "expected a value after ==, not the end", 7),
    ("pid == 4 and", "expected a field name, not the end", 13),
    ("pid == 4 tid == 5", "expected 'and', 'or' or the end, not 'tid'", 10),
    ("(pid == 4", "expected ) to close the ( at column 1, not the end", 10),
    ("pid == 4)", "this ) closes no (", 9),
    ("path ~ '\\.txt$", "the text opened here is not closed with '", 8),
    ("pid = 4", "unexpected '=' (== compares)", 5),
    ("nope == 1", "unknown field 'nope'", 1),
    ("PID == 1", "unknown field 'PID'", 1),  # names are matched exactly, as in trees
    ("stacktrace == 1", "'stacktrace' cannot be filtered on", 1),
    ("parent.path ~ x", "unknown field 'parent.path'", 1),  # only process fields have a parent's value
    ("path < 'x'", "'path' is a text: compare it with == != ~ !~ or contains, not <", 6),
    ("pid ~ 4", "'pid' takes == != < <= >= >, not ~", 5),
    ("pid contains 4", "'pid' takes == != < <= >= >, not contains", 5),
    ("pid 4", "expected an operator after 'pid'", 5),
    ("pid == and", "expected a value after ==, not 'and'", 8),
    ("(" * 201 + "pid == 1" + ")" * 201, "the filter is nested too deeply (more than 200 levels)", 201),
])
def test_errors_point_at_the_place(text, message, column):
    with pytest.raises(FilterSyntaxError) as caught:
        compile_expression(text)
    err = caught.value
    assert err.message.startswith(message) and err.position == column - 1
    assert isinstance(err, ValueError) and f"at column {column}: " in str(err)
    assert ">>>" + text[column - 1:column - 1 + 60] in str(err)  # the place, marked


def test_error_context_is_one_short_line():
    text = "pid == 1 and\n" + "tid == 2 and " * 20 + "bad"
    err = str(pytest.raises(FilterSyntaxError, compile_expression, text).value)
    assert "\n" not in err and err.endswith("tid == 2 and >>>bad") and "...pid" not in err and len(err) < 200


@pytest.fixture
def log_path(write_log):
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="powershell.exe", command_line="powershell -enc AAAA")
    w.add_process(2, process_id=200, process_name="notepad.exe")
    t0 = filetime(2024, 3, 1, 9, 30)
    for i, (proc, path, result) in enumerate([(1, "C:\\x\\run.ps1", 0), (1, "C:\\x\\run.ps1", 0xC0000022),
                                               (2, "C:\\x\\run.ps1", 0xC0000022), (1, "C:\\x\\a.txt", 0xC0000022)]):
        w.add_event(process_index=proc, event_class=FILE_SYSTEM, operation=CREATE_FILE, timestamp=t0 + i,
                    result=result, details=fs_payload(path))
    return write_log(w)


@pytest.mark.parametrize("where, indices", [
    ("process_name == \"powershell.exe\" and path ~ '\\.ps1$' and not result == \"SUCCESS\"", [1]),
    ("process_name == POWERSHELL.EXE and (result == SUCCESS or path ~ 'txt')", [0, 3]),
    ('["path", "regex", "\\\\.txt$"]', [3]),  # JSON trees are still taken
])
def test_where_takes_expressions_and_trees(log_path, capsys, where, indices):
    assert main(["events", log_path, "--fields", "pid", "--where", where]) == 0
    assert [line.split(",")[0] for line in capsys.readouterr().out.splitlines()] == \
        [f'{{"event_index": {i}' for i in indices]


@pytest.mark.parametrize("where, hint", [
    ("pid == 4 and", "at column 13: pid == 4 and>>>"),
    ('["path", "regex", "\\.txt$"]', "in JSON a backslash is written \\\\; or write an expression"),
])
def test_where_errors_on_the_command_line(log_path, capsys, where, hint):
    assert main(["count", log_path, "--where", where]) == 2
    err = capsys.readouterr().err
    assert err.startswith("nimbrel-reader: error: bad filter: ") and hint in err and err.count("\n") == 1
