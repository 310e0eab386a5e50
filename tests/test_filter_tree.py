"""The filter tree as Python hands it over: shapes, their errors and the call itself."""

import pytest

from tests.pml_writer import FILE_SYSTEM, REGISTRY, PmlWriter, filetime

T0 = filetime(2024, 1, 15, 10, 30, 0)
PID4 = ["pid", "==", 4]


@pytest.fixture
def reader(open_log):
    """Ten events: even ones by pid 4 (registry), odd ones by pid 8 (file system)."""
    w = PmlWriter()
    w.add_process(1, process_id=4, process_name="System")
    w.add_process(2, process_id=8, process_name="smss.exe")
    for i in range(10):
        w.add_event(process_index=1 + i % 2, tid=100 + i, event_class=(REGISTRY, FILE_SYSTEM)[i % 2],
                    timestamp=T0 + i)
    return open_log(w)


@pytest.mark.parametrize(
    "tree, message",
    [
        (None, None),  # no tree: every event
        ({"AND": [None, PID4]}, "Unexpected None in filter tree node"),
        ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
        ({"AND": [PID4, PID4], "OR": [PID4, PID4]}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
        ({"OR": (PID4, PID4)}, "'OR' value must be a list"),
        ({"and": PID4[0]}, "'AND' value must be a list"),
        ({"AND": [PID4]}, "'AND' requires at least 2 children"),
        ({"Or": []}, "'OR' requires at least 2 children"),
        ({"xor": [PID4, PID4]}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
        ({1: [PID4, PID4]}, "Unknown filter key: '1'. Expected 'AND', 'OR', or 'NOT'"),
        ({"NOT": [PID4]}, "Leaf rule must be [field, op, value] (3 elements), got 1"),
        (["pid", "=="], "Leaf rule must be [field, op, value] (3 elements), got 2"),
        (["pid", "==", 4, 5], "Leaf rule must be [field, op, value] (3 elements), got 4"),
        ("pid == 4", "Filter element must be a dict, list, or tuple"),
        ({"AND": [PID4, 4]}, "Filter element must be a dict, list, or tuple"),
        ({"NOT": {PID4[0]}}, "Filter element must be a dict, list, or tuple"),
    ],
)
def test_shape_errors(reader, tree, message):
    if message is None:
        assert reader.filter_events(tree, 0) == list(range(10))
        return
    with pytest.raises(ValueError) as info:
        reader.filter_events(tree, 0)
    assert str(info.value) == message


def test_first_error_wins_in_child_order(reader):
    with pytest.raises(ValueError, match="^Unexpected None"):
        reader.filter_events({"OR": [None, {"xor": []}]}, 0)
    with pytest.raises(ValueError, match="^Unknown filter key: 'XOR'"):
        reader.filter_events({"OR": [{"xor": []}, None]}, 0)


@pytest.mark.parametrize(
    "leaf",
    [["pid", "==", None], [None, "==", 4], ["pid", 2, 4], ["pid", "==", [4]], ["pid", "==", 2**63]],
    ids=["none-value", "none-field", "int-op", "list-value", "int-too-big"],
)
def test_unconvertible_leaf_parts_are_cast_errors(reader, leaf):
    with pytest.raises(RuntimeError):
        reader.filter_events(leaf, 0)


@pytest.mark.parametrize(
    "tree, expected",
    [
        ({"and": [PID4, ["tid", ">=", 104]]}, [4, 6, 8]),
        ({"AND": [PID4, ["tid", ">=", 104]]}, [4, 6, 8]),
        ({"oR": [["tid", "==", 101], ["tid", "==", 107]]}, [1, 7]),
        ({"Not": PID4}, [1, 3, 5, 7, 9]),
        (("pid", "==", 8), [1, 3, 5, 7, 9]),
        ({"NOT": ("tid", "<", 108)}, [8, 9]),
        ([b"pid", b"==", b"0x8"], [1, 3, 5, 7, 9]),  # bytes are taken as they are
        ({"AND": [{"OR": [PID4, ["tid", "==", 101]]}, {"NOT": ["tid", "==", 100]}]}, [1, 2, 4, 6, 8]),
    ],
)
def test_accepted_shapes(reader, tree, expected):
    assert reader.filter_events(tree, 0) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (4, [0, 2, 4, 6, 8]),
        (4.9, [0, 2, 4, 6, 8]),  # truncated
        (True, "Invalid integer"),  # a bool is not a number: its text "True" is read
        ("4", [0, 2, 4, 6, 8]),
    ],
)
def test_value_kinds(reader, value, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="^Invalid integer for 'pid': 'True'$"):
            reader.filter_events(["pid", "==", value], 0)
    else:
        assert reader.filter_events(["pid", "==", value], 0) == expected


def test_float_value_text_is_printed_with_six_decimals(reader):
    with pytest.raises(ValueError, match=r"^Invalid duration: '-0\.250000'$"):
        reader.filter_events(["duration", ">", -0.25], 0)


def test_keyword_arguments_and_default_thread_count(reader):
    assert reader.filter_events(filter_tree=PID4, tz_offset_seconds=3600, num_threads=4) == [0, 2, 4, 6, 8]
    assert reader.filter_events(PID4, 0) == [0, 2, 4, 6, 8]
    with pytest.raises(TypeError):
        reader.filter_events(PID4)


def test_empty_log(open_log):
    r = open_log(PmlWriter())
    assert r.filter_events(None, 0) == []
    assert r.filter_events(["no_such_field", "==", 1], 0) == []


def test_closed_reader_checks_shape_only(reader):
    reader.close()
    assert reader.filter_events(None, 0) == []
    assert reader.filter_events(["no_such_field", "~", 1], 0) == []
    with pytest.raises(ValueError, match="^Unknown filter key: 'X'"):
        reader.filter_events({"X": []}, 0)


def _nested_not(levels):
    tree = PID4
    for _ in range(levels):
        tree = {"NOT": tree}
    return tree


@pytest.mark.parametrize("levels, expected", [(999, [1, 3, 5, 7, 9]), (998, [0, 2, 4, 6, 8])])
def test_deep_trees_up_to_the_limit_work(reader, levels, expected):
    # 999 NOTs above a leaf: 1000 levels in all.
    assert reader.filter_events(_nested_not(levels), 0) == expected


@pytest.mark.parametrize("levels", [1000, 100_000])
def test_too_deep_trees_are_refused(reader, levels):
    with pytest.raises(ValueError, match=r"^Filter tree is nested too deeply \(more than 1000 levels\)$"):
        reader.filter_events(_nested_not(levels), 0)


def test_deep_and_chain_is_refused(reader):
    tree = PID4
    for _ in range(5000):
        tree = {"AND": [PID4, tree]}
    with pytest.raises(ValueError, match="nested too deeply"):
        reader.filter_events(tree, 0)


def test_wide_trees_have_no_limit(reader):
    tree = {"OR": [["tid", "==", 100 + i % 20] for i in range(50_000)]}
    assert reader.filter_events(tree, 0) == list(range(10))


def test_tree_changed_by_a_key_while_it_is_read(reader):
    siblings = []

    class Key:
        def __str__(self):
            siblings.clear()  # empties the list that is being read
            return "or"

    siblings.extend([{Key(): [PID4, PID4]}, PID4, ["tid", ">", 103]])
    assert reader.filter_events({"AND": siblings}, 0) == [4, 6, 8]

    tree = {}

    class Dropper:
        def __str__(self):
            tree.clear()  # drops the value of this very key
            return "NOT"

    tree[Dropper()] = ["pid", "==", 4]
    assert reader.filter_events(tree, 0) == [1, 3, 5, 7, 9]
