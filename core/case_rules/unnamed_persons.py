"""Persons that go with the last document naming them.

A person is the rules' finding when a document's rules record
(``rules_doc_parties``) names its key. Such a person that the lawyer never
touched (no role set, locked or edited by hand, not a client, not
excluded) goes once no document of the case names it any more: a fresh
import of the remaining files would never have found it. A person the
lawyer touched stays whatever the documents say, and so does one that no
record ever named (added by hand or by a model).

Two moments decide it, each inside the caller's write transaction:

- a document leaves (``drop_persons_named_only_by``, before its record
  goes);
- the rules extraction replaces the records of the documents that changed
  (``drop_unnamed_persons`` with the keys those records named and the keys
  every document names now), which also covers a document deleted without
  its record, whose record the next extraction finds stale.
"""

from core.basics import jsonlite as json
from core.case_rules.names import name_key

# The persons the lawyer left as the rules wrote them.
UNTOUCHED = ("COALESCE(role_locked, 0) = 0 AND COALESCE(is_our_client, 0) = 0 "
             "AND person_role IS NOT 'excluded'")


def drop_unnamed_persons(conn, case_id, keys, named):
    """Deletes the case's untouched persons whose name key is one of
    ``keys`` and none of ``named``; returns how many went."""
    gone = set(keys) - set(named)
    gone.discard("")
    if not gone:
        return 0
    rows = conn.execute(f"SELECT rowid, name FROM entities_persons WHERE case_id = ? AND {UNTOUCHED}",
                        (case_id,)).fetchall()
    doomed = [(rid,) for rid, name in rows if name_key(name) in gone]
    conn.executemany("DELETE FROM entities_persons WHERE rowid = ?", doomed)
    return len(doomed)


def drop_persons_named_only_by(conn, case_id, doc_id):
    """Before the document ``doc_id`` goes: deletes the untouched persons
    that its record names and the record of no other document of the case
    does (blocks without a document count as one); returns how many went.
    A vault without the records has nothing to go by."""
    if not conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'rules_doc_parties'").fetchone():
        return 0
    keys = [key for (key,) in conn.execute(
        "SELECT DISTINCT party_key FROM rules_doc_parties WHERE case_id = ? AND doc_id = ?", (case_id, doc_id))]
    if not keys:
        return 0
    named = [key for (key,) in conn.execute(
        "SELECT DISTINCT party_key FROM rules_doc_parties p WHERE case_id = ? AND doc_id <> ? "
        "AND party_key IN (SELECT value FROM json_each(?)) "
        "AND (doc_id = '' OR EXISTS (SELECT 1 FROM documents d WHERE d.id = p.doc_id))",
        (case_id, doc_id, json.dumps(keys, ensure_ascii=False)))]
    return drop_unnamed_persons(conn, case_id, keys, named)
