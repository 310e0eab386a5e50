"""Running compiled rules over logs: which rules hit, on which events.

All rules of a hunt go through the log in one native scan
(`EventLog.matches_many`): each event is tested by the rules of its
log source only, and the texts the rules read are made once per event.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from nimbrel_reader.hunt.rules import Rule, RuleProblem, RuleSet, load_rules

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog, ManyMatches
    from nimbrel_reader.many import LogSet

__all__ = ["HuntResult", "RuleHits", "RulesArg", "hunt_log", "hunt_set", "hit_rows", "rule_set", "run_hunt", "scan_rules"]

#: What `hunt` takes: paths of YAML files or directories, a loaded `RuleSet`, or rules.
RulesArg = str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | RuleSet | Sequence[Rule]

#: The columns every hit row begins with.
RULE_COLUMNS: tuple[str, ...] = ("rule_id", "rule_title", "rule_level")


@dataclass
class RuleHits:
    """One rule's matches: per log, the ascending indices of the matching events."""

    rule: Rule
    matches: list[tuple[str, Sequence[int]]] = field(default_factory=list)
    first_time: str | None = None
    last_time: str | None = None
    #: "name (pid)" of each process with a match, by process index (log by log).
    processes: list[str] = field(default_factory=list)

    @property
    def count(self) -> int:
        return sum(len(m) for _, m in self.matches)


@dataclass
class HuntResult:
    """The outcome of a hunt: the rules that ran, what they hit, and what could not run."""

    rules: list[Rule]
    hits: list[RuleHits]
    problems: list[RuleProblem]
    tz_offset_seconds: int = 0

    @property
    def load_errors(self) -> list[RuleProblem]:
        return [p for p in self.problems if p.load_error]

    @property
    def unsupported(self) -> list[RuleProblem]:
        return [p for p in self.problems if not p.load_error]

    def summary_rows(self) -> list[dict[str, Any]]:
        """One dict per rule with hits: title, id, level, tags, hits, first and last time, processes."""
        return [{"rule_title": h.rule.title, "rule_id": h.rule.id, "rule_level": h.rule.level,
                 "tags": list(h.rule.tags), "hits": h.count, "first_time": h.first_time,
                 "last_time": h.last_time, "processes": list(h.processes)} for h in self.hits]


def rule_set(rules: RulesArg) -> RuleSet:
    """`rules` as a RuleSet: paths are loaded, rules taken as they are."""
    if isinstance(rules, RuleSet):
        return rules
    if isinstance(rules, (str, os.PathLike)):
        return load_rules([rules])
    items = list(rules)
    if all(isinstance(r, Rule) for r in items):
        return RuleSet(rules=[r for r in items if isinstance(r, Rule)])
    if any(isinstance(r, Rule) for r in items):
        raise TypeError("rules must be paths or Rule objects, not a mix")
    return load_rules([r for r in items if not isinstance(r, Rule)])


def scan_rules(log: EventLog, rules: Sequence[Rule], tz_offset_seconds: int = 0,
               threads: int | None = None) -> list[ManyMatches]:
    """Each rule's matches (`EventLog.matches_many`), all rules in one pass over the log."""
    if not rules:
        return []
    return log.matches_many([r.tree for r in rules], tz_offset_seconds, threads=threads)


def _note(log: EventLog, name: str, hits: RuleHits, found: ManyMatches, processes: dict[int, str],
          tz_offset_seconds: int) -> None:
    """Adds one log's matches of a rule to `hits`: the indices, the first and
    last time (across logs by the time shown), the processes."""
    from nimbrel_reader.fields import shown_ticks

    hits.matches.append((name, found.indices))
    wanted = [i for i in (found.earliest, found.latest) if i is not None]
    rows = log.core.read_events_batch(wanted, ["timestamp"], tz_offset_seconds)
    first, last = rows[0]["timestamp"], rows[-1]["timestamp"]
    if hits.first_time is None or (shown_ticks(first) or 0) < (shown_ticks(hits.first_time) or 0):
        hits.first_time = first
    if hits.last_time is None or (shown_ticks(last) or 0) >= (shown_ticks(hits.last_time) or 0):
        hits.last_time = last
    for index in found.process_indices:
        who = processes.get(index, f"process index {index} (not in the process table)")
        if who not in hits.processes:
            hits.processes.append(who)


def hunt_log(log: EventLog, rules: RulesArg, tz_offset_seconds: int = 0, *, threads: int | None = None,
             min_level: str | None = None, strict: bool = False) -> HuntResult:
    """Runs the rules over one log; see `EventLog.hunt`."""
    return run_hunt([(log.path, log)], rules, tz_offset_seconds, threads, min_level, strict)


def hunt_set(logs: LogSet, rules: RulesArg, tz_offset_seconds: int = 0, *, threads: int | None = None,
             min_level: str | None = None, strict: bool = False) -> HuntResult:
    """Runs the rules over every log of a set; see `LogSet.hunt`."""
    return run_hunt([(log.path, log) for log in logs], rules, tz_offset_seconds, threads, min_level, strict)


class UnsupportedRulesError(ValueError):
    """Raised with strict=True when a rule cannot run or a rule file cannot be read."""

    def __init__(self, problems: list[RuleProblem]) -> None:
        first = problems[0]
        super().__init__(f"{len(problems)} rule(s) cannot run; first: {first.title or first.source}: {first.reason}")
        self.problems = problems


def _refusal(log: EventLog, rule: Rule) -> str | None:
    """Why the native filter refuses the rule's tree (a pattern it cannot
    compile), or None. The tree is compiled over no event: an index leaf
    that no event has leaves nothing to scan."""
    from nimbrel_reader.errors import FilterError

    try:
        log.count({"AND": [["event_index", "==", -1], rule.tree]}, threads=1)
    except FilterError as exc:
        return f"the filter refuses it: {exc}"
    return None


def run_hunt(logs: list[tuple[str, EventLog]], rules: RulesArg, tz_offset_seconds: int, threads: int | None,
             min_level: str | None, strict: bool) -> HuntResult:
    """Runs the rules over each (name, log); see `EventLog.hunt`."""
    from nimbrel_reader.hunt.rules import LEVELS, at_least

    if min_level is not None and min_level not in LEVELS:
        raise ValueError(f"unknown level {min_level!r}; levels: {', '.join(LEVELS)}")
    loaded = rule_set(rules)
    problems = list(loaded.problems)
    chosen = at_least(loaded.rules, min_level)
    # A rule the filter refuses (a regular expression of the rule's own that
    # the native engine does not take) is reported, not the whole hunt failed.
    if logs:
        runnable = []
        for rule in chosen:
            reason = _refusal(logs[0][1], rule)
            if reason is None:
                runnable.append(rule)
            else:
                problems.append(RuleProblem(rule.title, rule.id, rule.source, reason))
        chosen = runnable
    if strict and problems:
        raise UnsupportedRulesError(problems)
    hits = [RuleHits(r) for r in chosen]
    for name, log in logs:
        processes = {p["process_index"]: f"{p['process_name']} ({p['pid']})" for p in log.processes()}
        for h, found in zip(hits, scan_rules(log, chosen, tz_offset_seconds, threads)):
            if len(found.indices):
                _note(log, name, h, found, processes, tz_offset_seconds)
    return HuntResult(chosen, [h for h in hits if h.count], problems, tz_offset_seconds)


def hit_rows(logs: Sequence[tuple[str, EventLog]], result: HuntResult, fields: Sequence[str] | None = None, *,
             with_log: bool = False, batch_size: int = 4096) -> Iterator[list[dict[str, Any]]]:
    """Batches of hit rows: one dict per (rule, matching event), the rule's
    columns first (`RULE_COLUMNS`), then "log" when `with_log`, then the event's
    fields (`fields`, by default `DEFAULT_FIELDS`)."""
    from nimbrel_reader.fields import resolve_fields

    names = resolve_fields(fields)
    by_name = dict(logs)
    for h in result.hits:
        head = dict(zip(RULE_COLUMNS, (h.rule.id, h.rule.title, h.rule.level)))
        for name, indices in h.matches:
            stream = by_name[name].events_at(indices, names, result.tz_offset_seconds, batch_size)
            for rows in stream.batches():
                out = []
                for row in rows:
                    item = dict(head)
                    if with_log:
                        item["log"] = name
                    item.update(row)
                    out.append(item)
                yield out
