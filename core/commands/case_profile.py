"""``case-profile``: the case profile (案件档案要素) of one case.

    core.cli --db DB --vault-root ROOT case-profile --case-id ID

Prints one JSON object (``core.case_rules.case_profile``): ``profile``, ``readiness``,
``graph`` (the stored case graph) and ``is_stale``. The engine table
``case_graphs`` is created when it is missing; nothing else is written. An
unknown case exits 1.
"""

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault
from core.case_rules.case_profile import build_profile


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


@subcommand("case-profile", add_arguments)
def run(args):
    if not args.db:
        raise ValueError("case-profile: --db is required")
    conn = open_vault(args.db)
    try:
        emit(build_profile(conn, args.case_id))
    finally:
        conn.close()
    return 0
