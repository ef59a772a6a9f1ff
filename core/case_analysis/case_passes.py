"""The case-wide passes of ``extract`` and ``analyze`` in each mode, shared
by their sub-commands. Each takes an open vault connection, the case, the
configuration (model mode) and ``progress(line)``, and returns the counts
it prints at the end.
"""

from core.basics.vault import new_id
from core.case_analysis.analysis_model import (ANALYZE_PROMPT, EXTRACT_PROMPT, model_anomalies, model_facts, page_chunks,
                                 run_chunks)
from core.case_rules.analysis_rules import find_anomalies
from core.case_rules.anomalies import replace_anomalies
from core.case_rules.names import name_key
from core.case_rules.rules_extract import reconcile_case_parties


def case_blocks(conn, case_id):
    """(block_id, doc_id, page_id, text) of the case in reading order.
    Raises LookupError for an unknown case."""
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise LookupError(f"case not found: {case_id}")
    return conn.execute(
        "SELECT b.id, b.doc_id, b.page_id, b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id "
        "WHERE b.case_id = ? ORDER BY b.doc_id, p.seq_page_num, b.block_index, b.id", (case_id,)).fetchall()


def analyze_rules(conn, case_id, progress):
    blocks = [(b, d, t or "") for b, d, _p, t in case_blocks(conn, case_id)]
    found = find_anomalies(conn, case_id, blocks, progress)
    written = replace_anomalies(conn, case_id, "rules", found)
    return {"case_id": case_id, "mode": "rules", "anomalies": len(found), "written": written}


def analyze_llm(conn, case_id, config, progress):
    chunks = page_chunks([(b, p, t) for b, _d, p, t in case_blocks(conn, case_id)])
    results = run_chunks(config, ANALYZE_PROMPT, chunks, progress)
    found = model_anomalies(conn, case_id, results)
    written = replace_anomalies(conn, case_id, "llm", found)
    return {"case_id": case_id, "mode": "llm", "chunks": len(chunks), "anomalies": len(found), "written": written}


def extract_llm(conn, case_id, config, progress):
    chunks = page_chunks([(b, p, t) for b, _d, p, t in case_blocks(conn, case_id)])
    results = run_chunks(config, EXTRACT_PROMPT, chunks, progress)
    events, parties = model_facts(conn, case_id, results)
    added = 0
    conn.execute("BEGIN IMMEDIATE")
    try:
        conn.execute("DELETE FROM entities_events WHERE case_id = ? AND id LIKE 'evl\\_%' ESCAPE '\\'", (case_id,))
        conn.executemany(
            "INSERT OR IGNORE INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_raw, "
            "event_date_sort, date_precision, event_title, event_summary, event_type) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'fact')", events)
        known = {name_key(n) for (n,) in conn.execute("SELECT name FROM entities_persons WHERE case_id = ?",
                                                      (case_id,))}
        for name, role, doc_id in parties:
            if name_key(name) not in known:
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) "
                             "VALUES (?, ?, ?, ?, ?)", (new_id("per_"), case_id, name, role, doc_id))
                known.add(name_key(name))
                added += 1
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    reconcile_case_parties(conn, case_id)
    return {"case_id": case_id, "mode": "llm", "chunks": len(chunks), "events": len(events), "persons_added": added}
