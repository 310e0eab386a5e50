"""Sigma detection rules over Process Monitor logs.

Rules are read with pySigma (the optional extra ``sigma``), compiled into the
native filter's trees through one mapping table (`mapping.LOG_SOURCES`) and
run over a log in one pass. A rule the mapping cannot express is reported by
name with the reason, never dropped or matched wrongly.
"""

from __future__ import annotations

from nimbrel_reader.hunt.rules import LEVELS, Rule, RuleProblem, RuleSet, load_rules, rules_from_yaml
from nimbrel_reader.hunt.run import HuntResult, RuleHits, UnsupportedRulesError

__all__ = ["LEVELS", "HuntResult", "Rule", "RuleHits", "RuleProblem", "RuleSet", "UnsupportedRulesError",
           "load_rules", "rules_from_yaml"]
