"""``extract``: entity extraction for one case.

    core.cli --db DB [--vault-root ROOT] extract --case-id ID --mode rules
             [--parties-only --reconcile] [--event-stream] [--config-stdin]

- ``--mode rules``: the rules of ``core.entity_rules`` over every block of
  the case: dates into the timeline (``entities_events``), amounts into
  ``entities_finance`` and named parties into ``entities_persons``, then
  the party reconciliation. Run after each import.
- ``--parties-only --reconcile``: only the party-rules refresh of
  ``core.party_rules``, which reconciles the case's persons and records the
  rules version on the case.

Prints one JSON object with what it changed; with ``--event-stream`` a
progress line (``message``) comes first. Other modes are not available
here (exit 2); an unknown case exits 1.
"""

import sys

from core.entity_rules import extract_case
from core.party_rules import reconcile_case_parties
from core.registry import emit, read_config_stdin, subcommand
from core.vault import open_vault


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--parties-only", action="store_true")
    parser.add_argument("--reconcile", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


@subcommand("extract", add_arguments)
def run(args):
    if not args.db:
        print("extract: --db is required", file=sys.stderr)
        return 2
    if args.mode != "rules":
        print(f"extract: mode {args.mode!r} is not available; use --mode rules", file=sys.stderr)
        return 2
    if args.parties_only != args.reconcile:
        print("extract: --parties-only and --reconcile go together", file=sys.stderr)
        return 2
    if args.config_stdin:
        read_config_stdin()  # read to the end; rules need no configuration
    conn = open_vault(args.db)
    try:
        if args.event_stream:
            emit({"message": "正在按规则抽取日期、金额与当事人…"})
        try:
            if args.parties_only:
                stats = reconcile_case_parties(conn, args.case_id)
            else:
                stats = extract_case(conn, args.case_id)
        except LookupError as exc:
            print(f"extract: {exc}", file=sys.stderr)
            return 1
    finally:
        conn.close()
    emit(stats)
    return 0
