"""Sigma rules read from YAML files and compiled into filter trees.

Only pySigma's parser is used: no validators, no ATT&CK data, nothing that
reaches the network. Tags are kept as written.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from nimbrel_reader.fields import FilterTree

__all__ = ["LEVELS", "Rule", "RuleProblem", "RuleSet", "load_rules", "rules_from_yaml"]

#: Sigma's levels, lowest first.
LEVELS: tuple[str, ...] = ("informational", "low", "medium", "high", "critical")

_SUFFIXES = (".yml", ".yaml")


@dataclass(frozen=True)
class Rule:
    """One supported rule, compiled."""

    title: str
    id: str
    level: str
    tags: tuple[str, ...]
    category: str
    source: str
    #: The rule's own condition as a filter tree (without the pre-selection).
    condition: FilterTree
    #: The whole filter: the log source's pre-selection AND the condition.
    tree: FilterTree


@dataclass(frozen=True)
class RuleProblem:
    """A rule that cannot run, or a file that holds no readable rule, and why."""

    title: str
    id: str
    source: str
    reason: str
    #: True when the file or rule could not be read at all (as opposed to a
    #: rule read but not expressible over this log).
    load_error: bool = False


@dataclass
class RuleSet:
    rules: list[Rule] = field(default_factory=list)
    problems: list[RuleProblem] = field(default_factory=list)

    @property
    def load_errors(self) -> list[RuleProblem]:
        return [p for p in self.problems if p.load_error]

    @property
    def unsupported(self) -> list[RuleProblem]:
        return [p for p in self.problems if not p.load_error]


def _yaml_files(paths: Sequence[str | os.PathLike[str]]) -> tuple[list[str], list[RuleProblem]]:
    files: list[str] = []
    problems: list[RuleProblem] = []
    for given in paths:
        path = os.fspath(given)
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                dirs.sort()
                files += [os.path.join(root, n) for n in sorted(names) if n.lower().endswith(_SUFFIXES)]
        elif os.path.isfile(path):
            files.append(path)
        else:
            problems.append(RuleProblem("", "", path, "no such file or directory", load_error=True))
    return files, problems


def load_rules(paths: Sequence[str | os.PathLike[str]] | str | os.PathLike[str]) -> RuleSet:
    """The rules of these files and directories (YAML files, searched recursively), compiled."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files, problems = _yaml_files(paths)
    out = RuleSet(problems=problems)
    for path in files:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as exc:
            out.problems.append(RuleProblem("", "", path, f"cannot read: {exc}", load_error=True))
            continue
        part = rules_from_yaml(text, path)
        out.rules += part.rules
        out.problems += part.problems
    return out


def rules_from_yaml(text: str, source: str = "<text>") -> RuleSet:
    """The rules of one YAML text (one or several documents), compiled."""
    import yaml
    from sigma.collection import SigmaCollection
    from sigma.exceptions import SigmaError

    out = RuleSet()
    try:
        collection = SigmaCollection.from_yaml(text, collect_errors=True)
    except (SigmaError, yaml.YAMLError) as exc:
        out.problems.append(RuleProblem("", "", source, f"not a Sigma rule file: {exc}", load_error=True))
        return out
    # A rule's own errors are reported with its title (below); the collection lists them too.
    own = {str(e) for rule in collection.rules for e in getattr(rule, "errors", ())}
    for error in collection.errors:
        if str(error) not in own:
            out.problems.append(RuleProblem("", "", source, f"not a readable Sigma rule: {error}", load_error=True))
    for rule in collection.rules:
        _compile_one(rule, source, out)
    return out


def _tags(rule: Any) -> tuple[str, ...]:
    return tuple(f"{t.namespace}.{t.name}" for t in rule.tags or ())


def _compile_one(rule: Any, source: str, out: RuleSet) -> None:
    from sigma.exceptions import SigmaError
    from sigma.rule import SigmaRule

    from nimbrel_reader.hunt.compile import Unsupported, compile_condition
    from nimbrel_reader.hunt.mapping import LOG_SOURCES

    title = str(rule.title or "")
    rule_id = str(rule.id) if getattr(rule, "id", None) else ""
    if not isinstance(rule, SigmaRule):
        out.problems.append(RuleProblem(title, rule_id, source, "correlation and filter rules are not supported"))
        return
    if rule.errors:
        out.problems.append(RuleProblem(title, rule_id, source, f"not a readable Sigma rule: {rule.errors[0]}",
                                        load_error=True))
        return
    logsource = rule.logsource
    category = logsource.category or ""
    if logsource.product not in (None, "windows"):
        out.problems.append(RuleProblem(title, rule_id, source, f"log source product {logsource.product!r} is not "
                                                                 "windows"))
        return
    if logsource.service is not None or category not in LOG_SOURCES:
        what = f"service {logsource.service!r}" if logsource.service else f"category {category!r}"
        out.problems.append(RuleProblem(title, rule_id, source, f"log source {what} is not mapped to this log"))
        return
    mapped = LOG_SOURCES[category]
    try:
        conditions = rule.detection.parsed_condition
        trees = [compile_condition(mapped, c.parsed) for c in conditions]
    except Unsupported as exc:
        out.problems.append(RuleProblem(title, rule_id, source, str(exc)))
        return
    except SigmaError as exc:  # raised while pySigma resolves the condition
        out.problems.append(RuleProblem(title, rule_id, source, f"condition cannot be read: {exc}", load_error=True))
        return
    condition = trees[0] if len(trees) == 1 else {"OR": trees}
    level = str(rule.level.name).lower() if rule.level is not None else ""
    out.rules.append(Rule(title, rule_id, level, _tags(rule), category, source, condition,
                          mapped.tree(condition)))


def at_least(rules: Iterable[Rule], min_level: str | None) -> list[Rule]:
    """The rules of `min_level` or above (rules without a level are kept only without a minimum)."""
    if not min_level:
        return list(rules)
    floor = LEVELS.index(min_level)
    return [r for r in rules if r.level in LEVELS and LEVELS.index(r.level) >= floor]
