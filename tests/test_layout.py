"""How the Python layer is put together: no module imports, however late, a
module that imports it back."""

import ast
import graphlib
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "nimbrel_reader"


def _module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _is_type_checking(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _imports(tree: ast.AST, modules: set[str]) -> set[str]:
    """The package's modules imported anywhere in this tree (at the top or
    inside functions and classes), leaving out imports made only for type
    checkers, which never run."""
    found: set[str] = set()
    nodes = [tree]
    while nodes:
        node = nodes.pop()
        if isinstance(node, ast.If) and _is_type_checking(node):
            nodes.extend(node.orelse)
            continue
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name in modules)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module in modules:
            for a in node.names:
                sub = f"{node.module}.{a.name}"
                found.add(sub if sub in modules else node.module)
        nodes.extend(ast.iter_child_nodes(node))
    return found


def import_graph() -> dict[str, set[str]]:
    """Each module of the package with the modules of the package it imports."""
    paths = {_module_name(p): p for p in PACKAGE.rglob("*.py")}
    modules = set(paths)
    return {name: _imports(ast.parse(path.read_text(encoding="utf-8")), modules) - {name}
            for name, path in paths.items()}


def test_the_package_imports_no_module_in_a_circle():
    graph = import_graph()
    # The graph sees imports inside functions as well as at the top.
    assert "nimbrel_reader.export" in graph["nimbrel_reader.log"]
    assert "nimbrel_reader.cli.commands" in graph["nimbrel_reader.cli.parser"]
    try:
        order = list(graphlib.TopologicalSorter(graph).static_order())
    except graphlib.CycleError as exc:
        pytest.fail(f"modules that import each other: {' -> '.join(exc.args[1])}")
    assert set(order) >= set(graph)


def test_the_cycle_check_sees_a_late_import():
    modules = {"p.a", "p.b"}
    late = ast.parse("def f():\n    from p.b import thing\n")
    typing_only = ast.parse("if TYPE_CHECKING:\n    from p.a import A\nelse:\n    import p.b\n")
    assert _imports(late, modules) == {"p.b"}
    assert _imports(typing_only, modules) == {"p.b"}


def _is_private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def _dotted(node: ast.AST) -> str | None:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        base = _dotted(node.value)
        return None if base is None else f"{base}.{node.attr}"
    return None


def private_uses(tree: ast.AST, module: str, modules: set[str]) -> list[str]:
    """The names private to another module of the package that this tree
    imports (`from m import _name`) or reads through that module (`m._name`,
    under any alias). A private module (such as the extension) may be
    imported; its own private names may not."""
    found: list[str] = []
    bound: dict[str, str] = {name: name for name in modules}  # names in this tree that are modules
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            bound.update({a.asname: a.name for a in node.names if a.asname and a.name in modules})
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module in modules:
            for a in node.names:
                sub = f"{node.module}.{a.name}"
                if sub in modules:
                    bound[a.asname or a.name] = sub
                elif _is_private(a.name) and node.module != module:
                    found.append(f"from {node.module} import {a.name}")
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and _is_private(node.attr):
            owner = bound.get(_dotted(node.value) or "")
            if owner is not None and owner != module and f"{owner}.{node.attr}" not in modules:
                found.append(f"{owner}.{node.attr}")
    return found


def test_no_module_uses_another_modules_private_names():
    paths = {_module_name(p): p for p in PACKAGE.rglob("*.py")}
    modules = set(paths) | {_module_name(p) for p in PACKAGE.rglob("*.pyi")}
    found = {name: uses for name, path in paths.items()
             if (uses := private_uses(ast.parse(path.read_text(encoding="utf-8")), name, modules))}
    assert found == {}, "a name used by another module must not start with an underscore"


@pytest.mark.parametrize("source, expected", [
    ("from p.a import _hidden, shown", ["from p.a import _hidden"]),
    ("def f():\n    from p.a import _late", ["from p.a import _late"]),
    ("import p.a\np.a._hidden()", ["p.a._hidden"]),
    ("import p.a as alias\nalias._hidden", ["p.a._hidden"]),
    ("from p import a\na._hidden", ["p.a._hidden"]),
    ("import p.b\nfrom p.b import _own\np.b._own\nx._other", []),  # its own names; an object's are not seen
    ("import p._ext\nfrom p._ext import Core\np._ext.Core, p.a.__name__", []),
])
def test_the_private_name_check_sees_each_form(source, expected):
    assert private_uses(ast.parse(source), "p.b", {"p", "p.a", "p.b", "p._ext"}) == expected
