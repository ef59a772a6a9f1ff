"""Storing a case's anomalies (table ``case_anomalies``) and the evidence
references behind them.

An anomaly's ``evidence_refs_json`` is a JSON array of AnomalyRef objects,
keys in this order: ``doc_id``, ``doc_title``, ``page_no`` (the page's
``seq_page_num``), ``quote``.

``replace_anomalies`` is the one write of an analysis pass: in one
``BEGIN IMMEDIATE`` transaction it deletes the case's earlier anomalies of
the pass's detection mode and inserts the new ones. Rows the lawyer decided
(status other than "open") or annotated (a note that is not blank) stay,
and a new finding with the identifier of such a row does not replace it.
A pass that fails or is stopped before this call changes nothing.
"""

from core.basics import jsonlite as json
from core.basics.sha import sha256

ANOMALY_TYPES = ("amount_mismatch", "date_conflict", "party_or_stamp_mismatch", "evidence_gap",
                 "factual_contradiction", "procedural_risk")
SEVERITIES = ("high", "medium", "low")
QUOTE_CHARS = 160


def anomaly_id(case_id, mode, *parts):
    """A stable identifier: the same finding found again keeps its row."""
    digest = sha256("\x1f".join([case_id, mode] + [str(p) for p in parts]).encode("utf-8")).hexdigest()
    return f"anm_{mode[0]}_{digest[:20]}"


def block_refs(conn, block_ids, quotes=None):
    """AnomalyRef dicts of blocks, in the order given (unknown ids skipped);
    the quote is the given text for the block or the start of its own."""
    quotes = quotes or {}
    refs = []
    for block_id in block_ids:
        row = conn.execute(
            "SELECT b.doc_id, COALESCE(d.doc_title, ''), COALESCE(p.seq_page_num, 0), b.content_text FROM blocks b "
            "LEFT JOIN documents d ON d.id = b.doc_id LEFT JOIN pages p ON p.id = b.page_id WHERE b.id = ?",
            (block_id,)).fetchone()
        if row is None:
            continue
        quote = quotes.get(block_id) or " ".join((row[3] or "").split())
        refs.append({"doc_id": row[0] or "", "doc_title": row[1], "page_no": int(row[2]),
                     "quote": quote[:QUOTE_CHARS]})
    return refs


def replace_anomalies(conn, case_id, mode, anomalies):
    """Replaces the case's anomalies of ``mode`` ("rules" or "llm") by
    ``anomalies`` (dicts: id, anomaly_type, severity, title, description,
    evidence_refs); returns how many new rows were written."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        conn.execute("DELETE FROM case_anomalies WHERE case_id = ? AND detection_mode = ? AND status = 'open' "
                     "AND TRIM(COALESCE(lawyer_note, '')) = ''", (case_id, mode))
        written = 0
        for a in anomalies:
            cur = conn.execute(
                "INSERT OR IGNORE INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, "
                "evidence_refs_json, detection_mode) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (a["id"], case_id, a["anomaly_type"], a["severity"], a["title"], a["description"],
                 json.dumps(a["evidence_refs"], ensure_ascii=False), mode))
            written += cur.rowcount
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    return written
