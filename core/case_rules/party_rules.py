"""Rule-based reconciliation of a case's persons (party rules, version 8).

The pass reads the case's rows of ``entities_persons`` and changes only what
those rows themselves justify. Names are compared by their *key*
(``core.case_rules.names``): the name split at white space and joined with
one space. Rows whose key is empty are left alone.

Rules, in this order:

1. Tombstones win. A row with the role "excluded" is the lawyer's statement
   that this name is not a person of the case: every other row of the same
   key whose role is not locked is deleted. Locked rows stay (the lawyer set
   them later, by hand).
2. One row per person. Among the remaining rows of one key, the keeper is
   the first locked row, else the earliest row (``created_at``, then ``id``).
   Every other unlocked row of that key is merged into the keeper and
   deleted: the keeper's empty identity code, contact, first document and
   appeal roles take the duplicate's value; its empty role takes the
   duplicate's role unless the keeper's role is locked; the client flag is
   set when either row has it. Two locked rows of one key are both kept.
0. Entity scope. The documents' entity scope decides which names their
   blocks contribute (``core.case_rules.party_scope``): parties only excluded or
   holding documents name leave, held-back names are recorded on their
   documents as pending, admitted names missing from the case are added.
   A person of a name that the replaced records named and no document
   names now goes unless the lawyer touched it
   (``core.case_rules.unnamed_persons``).
3. Dangling links. A ``first_seen_doc_id`` naming no row of ``documents``
   becomes NULL.
4. The case records ``party_rules_version`` = 8.

Everything runs in one write transaction: the case is reconciled whole or
not at all (``core.case_rules.rules_extract.reconcile_case_parties``). The
names the documents give come from the rules extraction's record
(``core.case_rules.rules_extract.case_parties``).
"""

from core.case_rules.names import name_key
from core.case_rules.party_scope import add_named_parties, apply_entity_scope, scope_of
from core.case_rules.unnamed_persons import drop_unnamed_persons

PARTY_RULES_VERSION = 8

_MERGED_FIELDS = ("id_card_or_code", "contact_info", "first_seen_doc_id", "counterclaim_role", "appellate_role")


def _blank(value):
    return value is None or (isinstance(value, str) and not value.strip())


def _load_persons(conn, case_id):
    cur = conn.execute(
        "SELECT rowid AS rid, id, name, id_card_or_code, person_role, contact_info, first_seen_doc_id, "
        "created_at, COALESCE(is_our_client, 0) AS is_our_client, COALESCE(role_locked, 0) AS role_locked, "
        "counterclaim_role, appellate_role FROM entities_persons WHERE case_id = ? "
        "ORDER BY created_at IS NULL, created_at, id",
        (case_id,),
    )
    names = [d[0] for d in cur.description]
    return [dict(zip(names, row)) for row in cur.fetchall()]


def _apply_tombstones(conn, persons, stats):
    excluded = {name_key(p["name"]) for p in persons if p["person_role"] == "excluded"}
    excluded.discard("")
    kept = []
    for p in persons:
        if p["person_role"] != "excluded" and not p["role_locked"] and name_key(p["name"]) in excluded:
            conn.execute("DELETE FROM entities_persons WHERE rowid = ?", (p["rid"],))
            stats["removed_by_tombstone"] += 1
        else:
            kept.append(p)
    return kept


def _merge_duplicates(conn, persons, stats):
    groups = {}
    for p in persons:
        key = name_key(p["name"])
        if key and p["person_role"] != "excluded":
            groups.setdefault(key, []).append(p)
    for rows in groups.values():
        locked = [p for p in rows if p["role_locked"]]
        keeper = locked[0] if locked else rows[0]
        for dup in rows:
            if dup is keeper or dup["role_locked"]:
                continue
            for field in _MERGED_FIELDS:
                if _blank(keeper[field]) and not _blank(dup[field]):
                    keeper[field] = dup[field]
            if _blank(keeper["person_role"]) and not keeper["role_locked"] and not _blank(dup["person_role"]):
                keeper["person_role"] = dup["person_role"]
            if dup["is_our_client"] == 1:
                keeper["is_our_client"] = 1
            conn.execute("DELETE FROM entities_persons WHERE rowid = ?", (dup["rid"],))
            stats["merged"] += 1
            keeper["changed"] = True
        if keeper.get("changed"):
            conn.execute(
                "UPDATE entities_persons SET id_card_or_code = ?, contact_info = ?, first_seen_doc_id = ?, "
                "counterclaim_role = ?, appellate_role = ?, person_role = ?, is_our_client = ? WHERE rowid = ?",
                tuple(keeper[f] for f in _MERGED_FIELDS)
                + (keeper["person_role"], 1 if keeper["is_our_client"] == 1 else 0, keeper["rid"]),
            )


def _clear_dangling_links(conn, case_id, stats):
    cur = conn.execute(
        "UPDATE entities_persons SET first_seen_doc_id = NULL WHERE case_id = ? AND first_seen_doc_id IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = entities_persons.first_seen_doc_id)",
        (case_id,),
    )
    stats["cleared_doc_links"] += cur.rowcount


def reconcile_parties(conn, case_id, parties, stats=None, named_before=()):
    """The reconciliation inside the caller's write transaction, with the
    parties the documents name (``parties`` as
    ``core.case_rules.party_scope.scope_of`` takes them); with ``stats`` (a
    dict) the extraction's own step of
    ``core.case_rules.party_scope.add_named_parties`` runs first, its counts in it.
    ``named_before`` holds the keys that the records read again named.
    Returns what the reconciliation changed."""
    scope = scope_of(conn, case_id, parties)
    if stats is not None:
        add_named_parties(conn, case_id, scope, stats)
    counts = {"removed_by_tombstone": 0, "merged": 0, "cleared_doc_links": 0}
    apply_entity_scope(conn, case_id, scope, counts)
    counts["removed_unnamed"] = drop_unnamed_persons(conn, case_id, named_before, scope[0])
    persons = _load_persons(conn, case_id)
    persons = _apply_tombstones(conn, persons, counts)
    _merge_duplicates(conn, persons, counts)
    _clear_dangling_links(conn, case_id, counts)
    conn.execute("UPDATE cases SET party_rules_version = ? WHERE id = ?", (PARTY_RULES_VERSION, case_id))
    counts["case_id"] = case_id
    counts["persons_before"] = (len(persons) + counts["removed_by_tombstone"] + counts["removed_by_scope"]
                                + counts["removed_unnamed"] - counts["admitted"])
    counts["persons_after"] = conn.execute(
        "SELECT COUNT(*) FROM entities_persons WHERE case_id = ?", (case_id,)
    ).fetchone()[0]
    counts["party_rules_version"] = PARTY_RULES_VERSION
    return counts
