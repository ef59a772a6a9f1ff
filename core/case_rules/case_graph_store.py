"""The stored relationship graph of a case: the engine table ``case_graphs``.

One row per case, created by the first writer or reader that needs the
table (``ensure_table``); the graph holds party names, so the row goes with
its case (``ON DELETE CASCADE``). The case-graph work fills it with
``save``; the case profile reads it with ``load``.

``fingerprint(conn, case_id)`` digests what a graph is built from: the
case's persons, timeline events, finance rows and documents. A stored graph
whose fingerprint differs from the current one is stale.
"""

import hashlib
import json

DDL = """
CREATE TABLE IF NOT EXISTS case_graphs (
    case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
    graph_json TEXT NOT NULL DEFAULT '{}',
    fingerprint TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'ready',
    updated_at TEXT
)
"""

# The rows a graph is built from, in a fixed order.
_SOURCES = (
    "SELECT id, name, person_role, COALESCE(is_our_client, 0) FROM entities_persons WHERE case_id = ? ORDER BY id",
    "SELECT id, event_date_sort, event_title, involved_persons FROM entities_events WHERE case_id = ? ORDER BY id",
    "SELECT id, trans_date, amount_cents, payer_name, payee_name FROM entities_finance WHERE case_id = ? ORDER BY id",
    "SELECT id, doc_title, entity_scope_status FROM documents WHERE case_id = ? ORDER BY id",
)


def ensure_table(conn):
    conn.execute(DDL)


def fingerprint(conn, case_id):
    """Hex SHA-256 over the case's persons, events, finance rows and documents."""
    h = hashlib.sha256()
    for sql in _SOURCES:
        for row in conn.execute(sql, (case_id,)):
            h.update(json.dumps(list(row), ensure_ascii=False).encode("utf-8"))
            h.update(b"\n")
        h.update(b"\x1e")
    return h.hexdigest()


def load(conn, case_id):
    """(graph, stored fingerprint) of the case; a graph with status
    "missing" and an empty fingerprint when none is stored."""
    ensure_table(conn)
    row = conn.execute("SELECT graph_json, fingerprint, status, updated_at FROM case_graphs WHERE case_id = ?",
                       (case_id,)).fetchone()
    if row is None:
        return {"status": "missing", "ready": False, "nodes": [], "edges": [], "updated_at": None}, ""
    try:
        stored = json.loads(row[0] or "{}")
    except ValueError:
        stored = {}
    stored = stored if isinstance(stored, dict) else {}
    graph = {"status": row[2], "ready": row[2] == "ready",
             "nodes": stored.get("nodes") if isinstance(stored.get("nodes"), list) else [],
             "edges": stored.get("edges") if isinstance(stored.get("edges"), list) else [],
             "updated_at": row[3]}
    return graph, row[1]


def save(conn, case_id, graph, status="ready"):
    """Stores ``graph`` ({nodes, edges, ...}) with the current fingerprint.
    The caller holds the write transaction."""
    ensure_table(conn)
    conn.execute(
        "INSERT INTO case_graphs (case_id, graph_json, fingerprint, status, updated_at) "
        "VALUES (?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) ON CONFLICT(case_id) DO UPDATE SET "
        "graph_json = excluded.graph_json, fingerprint = excluded.fingerprint, status = excluded.status, "
        "updated_at = excluded.updated_at",
        (case_id, json.dumps(graph, ensure_ascii=False), fingerprint(conn, case_id), status))
