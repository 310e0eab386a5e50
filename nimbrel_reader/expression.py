"""A readable filter language, compiled to the filter trees the native filter runs.

    process_name == "powershell.exe" and path ~ '\\.ps1$' and not result == "SUCCESS"

A comparison is FIELD OPERATOR VALUE; comparisons combine with ``and``,
``or``, ``not`` (in that order of binding, loosest first: ``or``) and
parentheses. Texts are quoted with ``'`` or ``"``; inside quotes every
character stands for itself, backslashes included (a quote is written twice:
``'it''s'``), so patterns need no escaping beyond their own. A value without
blanks may also go unquoted (``result != SUCCESS``, ``pid == 0x1F``).

On text fields ``==`` is an exact match ignoring case (an anchored pattern of
the escaped value), ``!=`` its negation, ``~`` a regular expression searched
anywhere (``!~`` its negation) and ``contains`` a plain substring test, all
ignoring ASCII case. Number, time, duration and truth fields take ``==``,
``!=``, ``<``, ``<=``, ``>=``, ``>``. Field names are those of filter trees
(see `nimbrel_reader.fields.filter_operators`). Mistakes raise
`FilterSyntaxError`, which names the column where the text went wrong.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from nimbrel_reader.errors import FilterError
from nimbrel_reader.fields import FilterTree, filter_operators
from nimbrel_reader.selection import literal_pattern

__all__ = ["FilterSyntaxError", "compile_expression", "looks_like_json"]

_COMPARISONS = ("==", "!=", "<", "<=", ">=", ">")
_TEXT_OPERATORS = ("==", "!=", "~", "!~", "contains")
# Longest first, so that "<=" is not read as "<" then "=".
_OPERATOR_TOKENS = ("==", "!=", "<=", ">=", "!~", "<", ">", "~")
_KEYWORDS = ("and", "or", "not")
_MAX_DEPTH = 200  # levels of not and parentheses: each costs the parser a few Python frames
_WORD = re.compile(r"[^\s()'\"=!<>~]+")
_INT = re.compile(r"[+-]?(?:0[xX][0-9a-fA-F]+|\d+)")
_FLOAT = re.compile(r"[+-]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][+-]?\d+)?")


class FilterSyntaxError(FilterError):
    """A filter expression that cannot be read; `position` is the 0-based offset in `text` where it went wrong."""

    def __init__(self, message: str, text: str, position: int) -> None:
        self.message = message
        self.text = text
        self.position = position
        super().__init__(f"{message} at column {position + 1}: {_context(text, position)}")


def _context(text: str, position: int, width: int = 60) -> str:
    """The text around `position` on one line, the place marked with >>>."""
    before, after = text[max(0, position - width):position], text[position:position + width]
    line = ("..." if position > width else "") + before + ">>>" + after + \
        ("..." if position + width < len(text) else "")
    return re.sub(r"[\r\n\t]", " ", line)


@dataclass(frozen=True)
class _Token:
    kind: str  # "word", "text" (quoted), "op", "(", ")", "end"
    value: str
    position: int


def _tokens(text: str) -> list[_Token]:
    out: list[_Token] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "()":
            out.append(_Token(c, c, i))
            i += 1
        elif c in "'\"":
            start, i, parts = i, i + 1, []
            while True:
                end = text.find(c, i)
                if end < 0:
                    raise FilterSyntaxError(f"the text opened here is not closed with {c}", text, start)
                parts.append(text[i:end])
                if text.startswith(c, end + 1):  # a doubled quote stands for one
                    parts.append(c)
                    i = end + 2
                    continue
                i = end + 1
                break
            out.append(_Token("text", "".join(parts), start))
        elif op := next((o for o in _OPERATOR_TOKENS if text.startswith(o, i)), None):
            out.append(_Token("op", op, i))
            i += len(op)
        elif m := _WORD.match(text, i):
            out.append(_Token("word", m.group(), i))
            i = m.end()
        else:
            hint = " (== compares)" if c == "=" else ""
            raise FilterSyntaxError(f"unexpected {c!r}{hint}", text, i)
    out.append(_Token("end", "", n))
    return out


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = _tokens(text)
        self.at = 0
        self.depth = 0

    def peek(self) -> _Token:
        return self.tokens[self.at]

    def take(self) -> _Token:
        token = self.tokens[self.at]
        self.at += 1
        return token

    def fail(self, message: str, token: _Token | None = None) -> FilterSyntaxError:
        return FilterSyntaxError(message, self.text, (token or self.peek()).position)

    def keyword(self, word: str) -> bool:
        token = self.peek()
        if token.kind == "word" and token.value.lower() == word:
            self.at += 1
            return True
        return False

    def expression(self) -> FilterTree:
        if self.peek().kind == "end":
            raise self.fail("the filter is empty")
        tree = self.any_of()
        token = self.peek()
        if token.kind == ")":
            raise self.fail("this ) closes no (")
        if token.kind != "end":
            raise self.fail(f"expected 'and', 'or' or the end, not {_shown(token)}")
        return tree

    def any_of(self) -> FilterTree:
        trees = [self.all_of()]
        while self.keyword("or"):
            trees.append(self.all_of())
        return _joined("OR", trees)

    def all_of(self) -> FilterTree:
        trees = [self.negation()]
        while self.keyword("and"):
            trees.append(self.negation())
        return _joined("AND", trees)

    def deeper(self) -> None:
        """One more level of not or parentheses, refused past _MAX_DEPTH (before Python's recursion limit)."""
        self.depth += 1
        if self.depth > _MAX_DEPTH:
            raise self.fail(f"the filter is nested too deeply (more than {_MAX_DEPTH} levels)")

    def negation(self) -> FilterTree:
        if self.keyword("not"):
            self.deeper()
            tree: FilterTree = {"NOT": self.negation()}
            self.depth -= 1
            return tree
        token = self.peek()
        if token.kind == "(":
            self.deeper()
            self.take()
            tree = self.any_of()
            self.depth -= 1
            if self.peek().kind != ")":
                raise self.fail(f"expected ) to close the ( at column {token.position + 1}, "
                                f"not {_shown(self.peek())}")
            self.take()
            return tree
        return self.comparison()

    def comparison(self) -> FilterTree:
        field_token = self.take()
        if field_token.kind != "word" or field_token.value.lower() in _KEYWORDS:
            raise self.fail(f"expected a field name, not {_shown(field_token)}", field_token)
        field = field_token.value
        operators = filter_operators(field)
        if operators is None:
            raise self.fail(f"unknown field {field!r} (the fields command lists them)", field_token)
        if not operators:
            raise self.fail(f"{field!r} cannot be filtered on", field_token)
        op_token = self.take()
        op = op_token.value if op_token.kind == "op" or (
            op_token.kind == "word" and op_token.value.lower() == "contains") else None
        if op is None:
            raise self.fail(f"expected an operator after {field!r} (== != < <= >= > ~ !~ contains), "
                            f"not {_shown(op_token)}", op_token)
        op = op.lower()
        text_field = operators == "regex"
        if text_field and op not in _TEXT_OPERATORS:
            raise self.fail(f"{field!r} is a text: compare it with == != ~ !~ or contains, not {op}", op_token)
        if not text_field and op not in _COMPARISONS:
            raise self.fail(f"{field!r} takes == != < <= >= >, not {op}", op_token)
        value_token = self.take()
        if value_token.kind not in ("word", "text") or (
                value_token.kind == "word" and value_token.value.lower() in _KEYWORDS):
            raise self.fail(f"expected a value after {op}, not {_shown(value_token)}", value_token)
        value = value_token.value
        if text_field:
            if op in ("==", "!="):
                leaf: FilterTree = [field, "regex", literal_pattern(value)]
            elif op == "contains":
                leaf = [field, "contains", value]
            else:
                leaf = [field, "regex", value]
            return {"NOT": leaf} if op in ("!=", "!~") else leaf
        return [field, op, _number_value(value_token)]


def _number_value(token: _Token) -> object:
    """A bare number as a number, true/false as a truth value; anything quoted stays a text."""
    value = token.value
    if token.kind == "text":
        return value
    if _INT.fullmatch(value):
        return int(value, 0) if "x" in value.lower() else int(value)
    if _FLOAT.fullmatch(value):
        return float(value)
    if value.lower() in ("true", "false"):
        return value.lower() == "true"
    return value


def _joined(key: str, trees: list[FilterTree]) -> FilterTree:
    """One tree, or the trees under one AND/OR node (nested nodes of the same kind merged)."""
    if len(trees) == 1:
        return trees[0]
    flat: list[FilterTree] = []
    for tree in trees:
        if isinstance(tree, dict) and list(tree) == [key]:
            flat.extend(tree[key])
        else:
            flat.append(tree)
    return {key: flat}


def _shown(token: _Token) -> str:
    if token.kind == "end":
        return "the end"
    return repr(token.value) if token.kind != "text" else f"the text {token.value!r}"


def compile_expression(text: str) -> FilterTree:
    """The filter tree of an expression (see the module's description); FilterSyntaxError if it cannot be read."""
    return _Parser(text).expression()


def looks_like_json(text: str) -> bool:
    """Whether a --where text is a JSON tree (it starts with [ or {) rather than an expression."""
    return text.lstrip()[:1] in ("[", "{")
