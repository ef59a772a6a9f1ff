"""``extract``: entity extraction for one case.

Available here: ``extract --case-id ID --mode rules --parties-only
--reconcile``, the party-rules refresh, which reconciles the case's persons
by the rules of ``core.party_rules`` and records the rules version on the
case. It prints one JSON object with what it changed.
"""

import pathlib
import sqlite3
import sys

from core.party_rules import reconcile_case_parties
from core.registry import emit, subcommand


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--parties-only", action="store_true")
    parser.add_argument("--reconcile", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


def open_vault(path):
    # mode=rw: a wrong path is an error, not a new empty vault.
    uri = pathlib.Path(path).absolute().as_uri() + "?mode=rw"
    conn = sqlite3.connect(uri, uri=True, timeout=60, isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA journal_mode = WAL")
    return conn


@subcommand("extract", add_arguments)
def run(args):
    if not args.db:
        print("extract: --db is required", file=sys.stderr)
        return 2
    if args.mode != "rules":
        print(f"extract: mode {args.mode!r} is not available; use --mode rules", file=sys.stderr)
        return 2
    if not (args.parties_only and args.reconcile):
        print("extract: only the party refresh (--parties-only --reconcile) is available", file=sys.stderr)
        return 2
    conn = open_vault(args.db)
    try:
        try:
            stats = reconcile_case_parties(conn, args.case_id)
        except LookupError as exc:
            print(f"extract: {exc}", file=sys.stderr)
            return 1
    finally:
        conn.close()
    emit(stats)
    return 0
