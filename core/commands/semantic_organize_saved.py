"""``semantic-organize-saved``: the semantic plan last kept for a case.

    core.cli --db DB --vault-root ROOT semantic-organize-saved --case-id ID

Prints {case_id, instruction, mode, custom_folders, plan, total_tokens,
updated_at}, or {"plan": null} when the case has no saved plan. Reads only.
"""

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault
from core.filing import semantic_plan


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


@subcommand("semantic-organize-saved", add_arguments)
def run(args):
    conn = open_vault(args.db)
    try:
        answer = semantic_plan.load(conn, args.case_id)
    finally:
        conn.close()
    emit(answer)
    return 0
