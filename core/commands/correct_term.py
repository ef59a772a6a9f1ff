"""``correct-term``: replaces one wrong text by its correct form throughout
a case (全局纠错).

    core.cli --db DB --vault-root ROOT correct-term --case-id ID

Standard input (read to its end, never printed; no flag announces it):
{"wrong_text": "...", "correct_text": "..."}.

In one write transaction (BEGIN IMMEDIATE): every occurrence in the case's
blocks (``content_text`` and ``content_markdown``; ``blocks_fts`` follows
through its triggers), person names, timeline events (title, summary,
involved persons, location) and seals (name, overlapping text). Then the
party reconciliation (``core.case_rules.party_rules``) merges persons whose corrected
names now coincide. Prints {case_id, wrong_text, correct_text,
blocks_updated, persons_updated, events_updated, stamps_updated}: the rows
changed in each.

An empty ``wrong_text`` is refused (it would insert the correction between
every character); equal texts change nothing and print zero counts. An
unknown case exits 1 with nothing written.
"""

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault, write_transaction
from core.case_rules.rules_extract import reconcile_case_parties

# (count key, table, text columns) in the order they are corrected.
TARGETS = (
    ("blocks_updated", "blocks", ("content_text", "content_markdown")),
    ("persons_updated", "entities_persons", ("name",)),
    ("events_updated", "entities_events", ("event_title", "event_summary", "involved_persons", "event_location")),
    ("stamps_updated", "entities_stamps", ("entity_name", "overlapping_text")),
)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _texts(config):
    wrong, correct = config.get("wrong_text"), config.get("correct_text")
    if not isinstance(wrong, str) or not isinstance(correct, str):
        raise ValueError("correct-term: wrong_text and correct_text must be texts")
    if wrong == "":
        raise ValueError("correct-term: wrong_text is empty")
    return wrong, correct


def correct(conn, case_id, wrong, correct_text):
    """The counts of rows changed per kind; LookupError for an unknown case."""
    counts = {key: 0 for key, _table, _cols in TARGETS}
    with write_transaction(conn):
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise LookupError(f"case not found: {case_id}")
        if wrong == correct_text:
            return counts
        for key, table, cols in TARGETS:
            sets = ", ".join(f"{c} = replace({c}, ?1, ?2)" for c in cols)
            hits = " OR ".join(f"instr(COALESCE({c}, ''), ?1) > 0" for c in cols)
            cur = conn.execute(f"UPDATE {table} SET {sets} WHERE case_id = ?3 AND ({hits})",
                               (wrong, correct_text, case_id))
            counts[key] = cur.rowcount
    return counts


@subcommand("correct-term", add_arguments)
def run(args):
    if not args.db:
        raise ValueError("correct-term: --db is required")
    wrong, correct_text = _texts(read_config_stdin())
    conn = open_vault(args.db)
    try:
        counts = correct(conn, args.case_id, wrong, correct_text)
        if counts["persons_updated"]:
            reconcile_case_parties(conn, args.case_id)
    finally:
        conn.close()
    emit({"case_id": args.case_id, "wrong_text": wrong, "correct_text": correct_text, **counts})
    return 0
