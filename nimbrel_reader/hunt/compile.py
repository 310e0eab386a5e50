"""Sigma detections compiled into the native filter's trees.

pySigma parses a rule and applies its modifiers (contains, startswith,
endswith, all, windash, base64, base64offset, cidr, re, cased): what reaches
here is a condition tree of AND/OR/NOT over (field, value) items, with
values as wildcard strings, regular expressions, numbers, CIDR networks,
booleans and nulls. Each item becomes a filter leaf (or a small tree) by the
field's row in `mapping.LOG_SOURCES`; anything the mapping cannot express
exactly raises `Unsupported` with the reason, so the rule is reported rather
than matched wrongly.

Texts are matched as the native filter does: caseless for ASCII letters,
byte for byte otherwise. A wildcard string must match the whole value; a
Sigma regular expression is case-sensitive unless it carries the `i` flag,
so it is given to the (caseless) native engine behind an inline `(?-i)`.
"""

from __future__ import annotations

import ipaddress
import re
from typing import Any

from sigma.conditions import (
    ConditionAND,
    ConditionFieldEqualsValueExpression,
    ConditionNOT,
    ConditionOR,
    ConditionValueExpression,
)
from sigma.types import (
    SigmaBool,
    SigmaCasedString,
    SigmaCIDRExpression,
    SigmaExpansion,
    SigmaNull,
    SigmaNumber,
    SigmaRegularExpression,
    SigmaRegularExpressionFlag,
    SigmaString,
    SpecialChars,
)

from nimbrel_reader.hunt import mapping as m

__all__ = ["Unsupported", "compile_condition", "regex_escape", "wildcard_regex"]


class Unsupported(Exception):
    """A construct of a rule that the mapping cannot express exactly."""


# Characters the native engine reads as syntax; everything else (bytes of
# UTF-8 included) stands for itself, so a plain text stays plain and the
# scan can test it as a substring.
_META = set("$()*+.?[]\\^{}|")


def regex_escape(text: str) -> str:
    return "".join("\\" + c if c in _META else c for c in text)


# One character of UTF-8 text in the engine's byte mode.
_ONE_CHAR = r"(?:[\x00-\x7f]|[\xc0-\xff][\x80-\xbf]*)"
# Any run of characters, newlines included (the engine's `.` stops at them).
_ANY = r"[\s\S]*"


def _parts(s: SigmaString) -> list[Any]:
    return list(s.s)


def wildcard_regex(s: SigmaString, *, literal: Any = regex_escape, any_run: str = _ANY,
                   one: str | None = _ONE_CHAR) -> str:
    """The pattern of a Sigma string over a whole value: `^...$`, wildcards
    as `any_run` and `one`, leading and trailing `*` dropped with their anchor
    (so that *x* is the plain substring x)."""
    parts = _parts(s)
    head = "^"
    tail = "$"
    if parts and parts[0] is SpecialChars.WILDCARD_MULTI:
        head = ""
        parts = parts[1:]
    if parts and parts[-1] is SpecialChars.WILDCARD_MULTI:
        tail = ""
        parts = parts[:-1]
    body = []
    for p in parts:
        if p is SpecialChars.WILDCARD_MULTI:
            body.append(any_run)
        elif p is SpecialChars.WILDCARD_SINGLE:
            if one is None:
                raise Unsupported("the ? wildcard is not supported on this field")
            body.append(one)
        elif isinstance(p, str):
            body.append(literal(p))
        else:
            raise Unsupported(f"placeholder or special part {p!r} in a value")
    pattern = head + "".join(body) + tail
    if pattern == "":
        return _ANY  # "*": anything, even empty
    return pattern


def _cased(value: SigmaString, pattern: str) -> str:
    return "(?-i)" + pattern if isinstance(value, SigmaCasedString) else pattern


def _text_pattern(value: Any, what: str) -> str:
    """The search pattern of a value on a text field."""
    if isinstance(value, SigmaString):
        return _cased(value, wildcard_regex(value))
    if isinstance(value, SigmaNumber):
        return "^" + regex_escape(str(value.number)) + "$"
    if isinstance(value, SigmaRegularExpression):
        return _sigma_regex(value)
    if isinstance(value, SigmaNull):
        return "^$"
    raise Unsupported(f"{what}: a {_kind(value)} value is not supported on a text field")


def _sigma_regex(value: SigmaRegularExpression) -> str:
    flags = value.flags or set()
    inline = "" if SigmaRegularExpressionFlag.IGNORECASE in flags else "-i"
    on = ""
    if SigmaRegularExpressionFlag.MULTILINE in flags:
        on += "m"
    if SigmaRegularExpressionFlag.DOTALL in flags:
        on += "s"
    regexp = value.regexp
    text = regexp.original if isinstance(regexp, SigmaString) and regexp.original is not None else value.to_plain()
    prefix = f"(?{on}{inline})" if on or inline else ""
    return prefix + text


def _kind(value: Any) -> str:
    return _KINDS.get(type(value), type(value).__name__)


_KINDS: dict[type, str] = {SigmaCIDRExpression: "cidr", SigmaBool: "boolean", SigmaNull: "null",
                           SigmaRegularExpression: "re", SigmaNumber: "number"}


# -- detail members: searched in the detail's JSON text

def json_escaped(text: str) -> str:
    """`text` as the detail's JSON writes a string's characters."""
    out = []
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c == "\b":
            out.append("\\b")
        elif c == "\f":
            out.append("\\f")
        elif ord(c) < 0x20:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out)


# Any run of a JSON string's characters: never its closing quote.
_JSON_RUN = r'(?:[^"\\]|\\[\s\S])*'


def _member_pattern(key: str, value: Any, what: str) -> str:
    """A search pattern for one detail member whose string value matches `value`."""
    if isinstance(value, SigmaNumber):
        value = SigmaString(str(value.number))
    if isinstance(value, SigmaRegularExpression):
        # Neither the JSON text nor the detail as shown (detail_text) marks
        # where a value ends in a way a rule's expression must respect: it
        # could match across into the next member, or miss an escaped one.
        raise Unsupported(f"{what}: a re value is not supported on a detail member: a regular expression cannot be "
                          "held to one member's value, in the detail's JSON or in the detail as shown")
    if not isinstance(value, SigmaString):
        raise Unsupported(f"{what}: a {_kind(value)} value is not supported on a detail member")
    inner = wildcard_regex(value, literal=lambda p: regex_escape(json_escaped(p)), any_run=_JSON_RUN, one=None)
    # The value's pattern runs from the opening to the closing quote.
    if inner == _ANY:
        inner = _JSON_RUN
    else:
        if inner.startswith("^"):
            inner = inner[1:]
        else:
            inner = _JSON_RUN + inner
        if inner.endswith("$"):
            inner = inner[:-1]
        else:
            inner = inner + _JSON_RUN
    return _cased(value, f'"{regex_escape(key)}": "{inner}"')


def _member_null(key: str) -> Any:
    # Null: the member is absent or empty.
    return {"NOT": ["detail", "regex", f'"{regex_escape(key)}": (?:"[^"]|[0-9])']}


# -- registry Details

_DWORD = re.compile(r"DWORD \(0x([0-9a-fA-F]{1,8})\)")
_QWORD = re.compile(r"QWORD \(0x([0-9a-fA-F]{1,8})-0x([0-9a-fA-F]{1,8})\)")


def _typed_data(reg_type: str, number: int) -> Any:
    return {"AND": [["detail", "regex", f'"Type": "{reg_type}"'],
                    ["detail", "regex", f'"Data": {number}(?![0-9])']]}


def _registry_details(value: Any, what: str) -> Any:
    if isinstance(value, SigmaString):
        parts = _parts(value)
        core = [p for p in parts if p is not SpecialChars.WILDCARD_MULTI]
        plain = "".join(p for p in core if isinstance(p, str)) if all(isinstance(p, str) for p in core) else None
        # A DWORD or QWORD text is the whole of what Sysmon shows, so
        # *DWORD (0x1)* reads like the exact form.
        if plain is not None and len(core) == 1 and (m1 := _DWORD.fullmatch(plain)):
            return _typed_data("REG_DWORD", int(m1[1], 16))
        if plain is not None and len(core) == 1 and (m2 := _QWORD.fullmatch(plain)):
            return _typed_data("REG_QWORD", (int(m2[1], 16) << 32) | int(m2[2], 16))
        if plain is not None and len(core) == 1 and len(parts) == 1 and plain.lower() == "binary data":
            return ["detail", "regex", '"Type": "REG_BINARY"']
        text = "".join(p for p in parts if isinstance(p, str)).upper()
        if "DWORD" in text or "QWORD" in text:
            raise Unsupported(f"{what}: a pattern over a DWORD/QWORD text cannot be read from the log's numbers")
    if isinstance(value, SigmaNull):
        return _member_null("Data")
    return ["detail", "regex", _member_pattern("Data", value, what)]


# -- network endpoints

_IP_CHARS = "[0-9a-fA-F.:]"


def _ip_text(text: str, what: str) -> str:
    try:
        ip = ipaddress.ip_address(text)
    except ValueError:
        raise Unsupported(f"{what}: {text!r} is not an IP address") from None
    return str(ip) if ip.version == 4 else ip.exploded


def _plain(value: SigmaString) -> bool:
    """Whether the string has no wildcard or other special part."""
    return all(isinstance(p, str) for p in value.s)


def _network_alternatives(net: ipaddress.IPv4Network | ipaddress.IPv6Network) -> list[str]:
    """Patterns of the log's text of every address in `net` (and no other):
    the network widened to whole octets (IPv4) or hex digits (IPv6), as
    texts the address begins with."""
    if net.version == 4:
        aligned = -(-net.prefixlen // 8) * 8
        subs: list[Any] = list(net.subnets(new_prefix=aligned)) if aligned > net.prefixlen else [net]
        if aligned == 32:
            return [regex_escape(str(s.network_address)) for s in subs]
        return [regex_escape(".".join(str(s.network_address).split(".")[:aligned // 8]) + ".") + "[0-9.]*"
                if aligned else "[0-9.]+" for s in subs]
    aligned = -(-net.prefixlen // 4) * 4
    subs = list(net.subnets(new_prefix=aligned)) if aligned > net.prefixlen else [net]
    nibbles = aligned // 4
    cut = nibbles + nibbles // 4 - (1 if nibbles % 4 == 0 and nibbles else 0)
    out = []
    for s in subs:
        text = s.network_address.exploded[:cut]
        out.append(regex_escape(text) + ("" if nibbles == 32 else "[0-9a-f:]*"))
    return out


def _ip_pattern(value: Any, what: str) -> str:
    """The pattern of one endpoint address."""
    if isinstance(value, SigmaCIDRExpression):
        alts = _network_alternatives(value.network)
        if len(alts) > 256:
            raise Unsupported(f"{what}: cidr {value.cidr} needs too many alternatives")
        return "(?:" + "|".join(alts) + ")"
    if isinstance(value, SigmaString):
        if _plain(value):
            return regex_escape(_ip_text(str(value), what))
        text = "".join(p for p in value.s if isinstance(p, str))
        if ":" in text:
            raise Unsupported(f"{what}: a wildcard IPv6 value cannot be normalised to the log's form")
        pattern = wildcard_regex(value, any_run=_IP_CHARS + "*", one=_IP_CHARS)
        head = "" if pattern.startswith("^") else _IP_CHARS + "*"
        tail = "" if pattern.endswith("$") else _IP_CHARS + "*"
        return head + pattern.removeprefix("^").removesuffix("$") + tail
    raise Unsupported(f"{what}: a {_kind(value)} value is not supported on an address")


def _port_number(value: Any, what: str) -> int:
    if isinstance(value, SigmaNumber) and isinstance(value.number, int):
        return value.number
    if isinstance(value, SigmaString) and _plain(value) and str(value).isdigit():
        return int(str(value))
    raise Unsupported(f"{what}: only whole port numbers are supported")


def _endpoint(fm: m.FieldMap, value: Any, what: str) -> Any:
    if isinstance(value, SigmaNull):
        return _NEVER  # an endpoint is never empty
    if fm.kind == m.ENDPOINT_IP:
        ip = _ip_pattern(value, what)
        pattern = f"^{ip}:[0-9]+ -> " if fm.target == "source" else f" -> {ip}:[0-9]+$"
    else:
        port = _port_number(value, what)
        pattern = f":{port} -> " if fm.target == "source" else f":{port}$"
    return ["path", "regex", pattern]


# A leaf no event matches (the index is compared as an unsigned number: -1 is none).
_NEVER = ["event_index", "==", -1]

_TRUE = {"true", "1", "yes"}
_FALSE = {"false", "0", "no"}


def _truth(value: Any, what: str) -> bool:
    if isinstance(value, SigmaBool):
        return bool(value.boolean)
    if isinstance(value, SigmaString) and _plain(value):
        text = str(value).lower()
        if text in _TRUE | _FALSE:
            return text in _TRUE
    raise Unsupported(f"{what}: expects true or false")


# -- one item

def _item(source: m.LogSource, field: str, value: Any) -> Any:
    what = f"{field}"
    fm = source.fields.get(field)
    if fm is None:
        raise Unsupported(f"field {field!r} is not mapped for log source {source.category}")
    if fm.kind == m.UNSUPPORTED:
        raise Unsupported(f"field {field}: {fm.target}")
    if isinstance(value, SigmaExpansion):
        return _any_of([_item(source, field, v) for v in value.values])
    if fm.kind == m.PROCESS_TEXT:
        return [fm.target, "regex", _text_pattern(value, what)]
    if fm.kind == m.PARENT_TEXT:
        if isinstance(value, SigmaNull):
            # Absent or empty: every parent leaf fails when there is no
            # parent process, so the negated "has a character" holds then.
            return {"NOT": [fm.target, "regex", r"[\s\S]"]}
        return [fm.target, "regex", _text_pattern(value, what)]
    if fm.kind == m.PATH:
        if isinstance(value, SigmaString) and field == "TargetObject":
            value = _registry_root(value)
        return ["path", "regex", _text_pattern(value, what)]
    if fm.kind == m.PROCESS_NUMBER:
        if isinstance(value, SigmaNumber) and isinstance(value.number, int):
            return [fm.target, "==", value.number]
        if isinstance(value, SigmaString) and _plain(value) and str(value).isdigit():
            return [fm.target, "==", int(str(value))]
        if isinstance(value, SigmaNull):
            return _NEVER  # a process id is never empty
        raise Unsupported(f"{what}: only whole numbers are supported")
    if fm.kind == m.DETAIL:
        if isinstance(value, SigmaNull):
            return _member_null(fm.target)
        return ["detail", "regex", _member_pattern(fm.target, value, what)]
    if fm.kind == m.REGISTRY_DETAILS:
        return _registry_details(value, what)
    if fm.kind == m.EVENT_TYPE:
        operations = {k.lower(): v for k, v in m.EVENT_TYPES.items()}
        if isinstance(value, SigmaString) and _plain(value) and str(value).lower() in operations:
            return ["operation", "regex", f"^{operations[str(value).lower()]}$"]
        raise Unsupported(f"{what}: expects one of {', '.join(m.EVENT_TYPES)}")
    if fm.kind in (m.ENDPOINT_IP, m.ENDPOINT_PORT):
        return _endpoint(fm, value, what)
    if fm.kind == m.INITIATED:
        names = ("TCP Connect", "TCP Reconnect", "UDP Send") if _truth(value, what) else ("TCP Accept", "UDP Receive")
        return ["operation", "regex", "|".join(f"^{n}$" for n in names)]
    if fm.kind == m.PROTOCOL:
        if isinstance(value, SigmaString) and _plain(value) and str(value).lower() in ("tcp", "udp"):
            return ["operation", "regex", f"^{str(value).upper()} "]
        raise Unsupported(f"{what}: expects tcp or udp")
    raise Unsupported(f"{what}: field kind {fm.kind} is not supported")  # pragma: no cover


def _registry_root(value: SigmaString) -> SigmaString:
    parts = _parts(value)
    if parts and isinstance(parts[0], str):
        head = parts[0]
        for long, short in m.REGISTRY_ROOTS.items():
            if head.upper().startswith(long + "\\") or head.upper() == long:
                cls = type(value)
                out: Any = cls.__new__(cls)
                out.__dict__.update(value.__dict__)
                out.s = (short + head[len(long):], *parts[1:])
                return out
    return value


def _any_of(trees: list[Any]) -> Any:
    return trees[0] if len(trees) == 1 else {"OR": trees}


def _all_of(trees: list[Any]) -> Any:
    return trees[0] if len(trees) == 1 else {"AND": trees}


def compile_condition(source: m.LogSource, node: Any) -> Any:
    """The filter tree of one parsed Sigma condition (without the log source's pre-selection)."""
    if isinstance(node, ConditionAND):
        return _all_of([compile_condition(source, a) for a in node.args])
    if isinstance(node, ConditionOR):
        return _any_of([compile_condition(source, a) for a in node.args])
    if isinstance(node, ConditionNOT):
        return {"NOT": compile_condition(source, node.args[0])}
    if isinstance(node, ConditionFieldEqualsValueExpression):
        return _item(source, node.field, node.value)
    if isinstance(node, ConditionValueExpression):
        raise Unsupported("keyword searches (values without a field) are not supported")
    raise Unsupported(f"condition part {type(node).__name__} is not supported")
