"""The entity scope of documents applied to a case's parties.

Each document's ``entity_scope_status`` decides whether the parties its
blocks name (``core.case_rules.entity_rules.find_parties``) are the case's:

- "approved": its parties are admitted, also those it held back before;
- "excluded": reference material, its parties are not the case's;
- "auto": admitted, unless the document names more than ``HOLD_THRESHOLD``
  distinct parties (a judgment cited as reference, a list of companies):
  then it holds them back as pending entities.

The pass, inside the caller's write transaction:

1. A person whose name the blocks name, but only in excluded or holding
   documents, leaves the case, unless its role is locked, it is the
   lawyer's client or it is a tombstone (role "excluded").
2. A name that an admitting document names and no person of the case has
   (tombstones included) is added with the role of its label and that
   document as its first document.
3. Each document of the case records what it holds back:
   ``pending_entity_count`` (the held names that no admitting document
   names) and ``pending_entity_preview`` (a JSON list of them, at most
   ``PREVIEW_LIMIT``); documents that hold nothing record 0 and "[]".

Persons whose names no block names (added by hand or by a model) are left
alone: nothing here knows where they came from.

The names each document's blocks give come from the rules extraction's
record of the case (``core.case_rules.rules_extract``), not from its text.
"""

from core.basics import jsonlite as json
from core.basics.vault import new_id
from core.case_rules.names import name_key

HOLD_THRESHOLD = 12
PREVIEW_LIMIT = 50


def scope_of(conn, case_id, namings):
    """(first {key: (name, role, doc)}, admitted {key: (name, role, doc)},
    held {doc: {key: name}}) of the parties ``namings`` gives, under the
    documents' scope.

    ``namings`` is a pair (SQL, parameters) whose rows are (document, place,
    key, name, role): each document's parties in reading order (places 0,
    1, ...), a key once in a document, "" for blocks without a document.
    Documents come in identifier order: ``first`` holds each key's first
    naming, ``admitted`` its first naming in an admitting document, both in
    the order of those namings; documents are None for blocks without one.
    The merge runs inside SQLite."""
    status = {doc_id: (value or "auto").strip() for doc_id, value in conn.execute(
        "SELECT id, entity_scope_status FROM documents WHERE case_id = ? AND entity_scope_status IS NOT 'auto'",
        (case_id,))}
    sql, params = namings
    params = tuple(params)
    rows = f"WITH namings(doc, place, party_key, name, role) AS ({sql}) "
    # A document naming more than HOLD_THRESHOLD parties has one at that place.
    holding = [doc for (doc,) in conn.execute(rows + "SELECT doc FROM namings WHERE place = ? ORDER BY doc",
                                              params + (HOLD_THRESHOLD,))
               if status.get(doc, "auto") not in ("approved", "excluded")]
    skipped = json.dumps([doc for doc, scope in status.items() if scope == "excluded"] + holding, ensure_ascii=False)
    # SQLite takes a bare column of a MIN() query from the row holding the
    # minimum: the key's naming in its first document.
    firsts = ("SELECT party_key, name, role, MIN(doc) AS first_doc, place FROM namings {} GROUP BY party_key "
              "ORDER BY first_doc, place")
    first = {key: (name, role, doc or None) for key, name, role, doc, _place in conn.execute(
        rows + firsts.format(""), params)}
    admitted = {key: (name, role, doc or None) for key, name, role, doc, _place in conn.execute(
        rows + firsts.format("WHERE doc NOT IN (SELECT value FROM json_each(?))"), params + (skipped,))}
    held = {}
    if holding:
        for doc, key, name in conn.execute(
                rows + "SELECT doc, party_key, name FROM namings WHERE doc IN (SELECT value FROM json_each(?)) "
                "ORDER BY doc, place", params + (json.dumps(holding, ensure_ascii=False),)):
            held.setdefault(doc or None, {})[key] = name
    return first, admitted, held


def add_named_parties(conn, case_id, scope, stats):
    """The extraction's own step, before the pass: a key found that no
    person of the case has (tombstones included) becomes a person with the
    first naming's name, role and document, unless only excluded or holding
    documents name it (step 1 would remove it again); a person's empty role,
    unless locked, takes the first naming's role. Counts go into ``stats``
    as ``persons_added`` and ``roles_filled``."""
    first, admitted, _held = scope
    persons = {}
    for rid, name, role, locked in conn.execute(
            "SELECT rowid, name, person_role, COALESCE(role_locked, 0) FROM entities_persons WHERE case_id = ?",
            (case_id,)).fetchall():
        persons.setdefault(name_key(name), [rid, role, locked])
    stats.setdefault("persons_added", 0)
    stats.setdefault("roles_filled", 0)
    for key, (name, role, doc_id) in first.items():
        known = persons.get(key)
        if known is None:
            if key not in admitted:
                continue
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) "
                         "VALUES (?, ?, ?, ?, ?)", (new_id("per_"), case_id, name, role, doc_id))
            stats["persons_added"] += 1
        elif not known[1] and not known[2]:
            conn.execute("UPDATE entities_persons SET person_role = ? WHERE rowid = ?", (role, known[0]))
            stats["roles_filled"] += 1


def apply_entity_scope(conn, case_id, scope, stats):
    """Runs the pass for one case (see the module text) with ``scope`` as
    ``scope_of`` gives it; counts go into ``stats`` as ``removed_by_scope``
    and ``admitted``."""
    first, admitted, held = scope
    stats.setdefault("removed_by_scope", 0)
    stats.setdefault("admitted", 0)
    known = set()
    for rid, name, role, locked, client in conn.execute(
            "SELECT rowid, name, person_role, COALESCE(role_locked, 0), COALESCE(is_our_client, 0) "
            "FROM entities_persons WHERE case_id = ?", (case_id,)).fetchall():
        key = name_key(name)
        if key in first and key not in admitted and role != "excluded" and not locked and not client:
            conn.execute("DELETE FROM entities_persons WHERE rowid = ?", (rid,))
            stats["removed_by_scope"] += 1
        else:
            known.add(key)
    for key, (name, role, doc_id) in admitted.items():
        if key not in known:
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) "
                         "VALUES (?, ?, ?, ?, ?)", (new_id("per_"), case_id, name, role, doc_id))
            stats["admitted"] += 1
    _record_pending(conn, case_id, admitted, held)


def _record_pending(conn, case_id, admitted, held):
    """Step 3; a document's row is written only when its values change."""
    want = {}
    for doc_id, names in held.items():
        pending = [name for key, name in names.items() if key not in admitted]
        want[doc_id] = (len(pending), json.dumps(pending[:PREVIEW_LIMIT], ensure_ascii=False))
    # Only rows that hold something now or should: the rest stay 0 and "[]".
    for doc_id, count, preview in conn.execute(
            "SELECT id, pending_entity_count, pending_entity_preview FROM documents WHERE case_id = ? AND "
            "(pending_entity_count IS NOT 0 OR pending_entity_preview IS NOT '[]' OR id IN (SELECT value FROM "
            "json_each(?)))", (case_id, json.dumps([d for d in want if d], ensure_ascii=False))).fetchall():
        value = want.get(doc_id, (0, "[]"))
        if (count, preview) != value:
            conn.execute("UPDATE documents SET pending_entity_count = ?, pending_entity_preview = ? WHERE id = ?",
                         value + (doc_id,))
