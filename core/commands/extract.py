"""``extract``: entity extraction for one case.

    core.cli --db DB [--vault-root ROOT] extract --case-id ID --mode rules|llm
             [--parties-only --reconcile] [--event-stream] [--config-stdin]

- ``--mode rules``: the rules of ``core.case_rules.entity_rules`` over the documents
  of the case that changed since the last run (``core.case_rules.rules_extract``):
  dates into the timeline (``entities_events``), amounts into
  ``entities_finance``, the official seals (``entities_stamps``) and named
  parties into ``entities_persons``, then the party reconciliation. Run
  after each import.
- ``--parties-only --reconcile``: only the party-rules refresh of
  ``core.case_rules.party_rules``, which reconciles the case's persons and records the
  rules version on the case.

- ``--mode llm``: the model pass of ``core.case_analysis.analysis_model`` (dated events
  as ``evl_`` rows of the timeline, new parties), configuration on standard
  input with ``--config-stdin``; ``--parties-only`` is a rules pass only.

Prints one JSON object with what it changed; with ``--event-stream``
progress lines (``message``, ``done``, ``total``, ``total_tokens``) come
first. An unknown mode exits 2; an unknown case exits 1.
"""

import sys

from core.basics.registry import subcommand
from core.case_rules.rules_extract import extract_case
from core.case_rules.rules_extract import reconcile_case_parties
from core.commands.analyze import model_run


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--parties-only", action="store_true")
    parser.add_argument("--reconcile", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


def _rules(args):
    def run_rules(conn, case_id, progress):
        if args.parties_only:
            progress({"message": "正在按规则整理当事人…"})
            return reconcile_case_parties(conn, case_id)
        progress({"message": "正在按规则抽取日期、金额、当事人与印章…"})
        return extract_case(conn, case_id, progress)

    return run_rules


@subcommand("extract", add_arguments)
def run(args):
    if args.parties_only != args.reconcile:
        print("extract: --parties-only and --reconcile go together", file=sys.stderr)
        return 2
    if args.parties_only and args.mode != "rules":
        print("extract: --parties-only is a rules pass; use --mode rules", file=sys.stderr)
        return 2
    return model_run(args, "extract", _rules(args), _extract_llm)


def _extract_llm(conn, case_id, config, progress):
    from core.case_analysis.case_passes import extract_llm  # the model client only when a model is used

    return extract_llm(conn, case_id, config, progress)

