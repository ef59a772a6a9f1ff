"""``organize-apply``: writes a chosen dossier organization into the vault
(卷宗整理写库).

    core.cli --db DB --vault-root ROOT organize-apply --case-id ID

Standard input (read to its end; no flag announces it): {"groups": [{title,
doc_type, confidence, page_ids, submitting_party, party_reason,
material_role, evidence_no, bundle_parent}]}.

Every group is checked first: it names pages, each page exists, belongs to
this case and appears in no other group; one failure refuses the whole
apply with nothing written. Then, in one ``BEGIN IMMEDIATE`` transaction,
each group becomes one document: the document of its first page when no
earlier group took it, else a new one. Its pages, their blocks and the
rows naming those pages or blocks (events, verifications, seals, finance
rows) are re-pointed to it; title and type are set, and each optional text
that is not null. Documents left without pages or blocks go last: rows
still naming them move to the document that received their first page,
then they are deleted. A repeated apply changes nothing.

Prints {case_id, groups, documents: [{doc_id, title, page_ids, created}],
pages_moved, documents_created, documents_removed}.
"""

import datetime

from core.basics.registry import emit, subcommand
from core.basics.vault import new_id, open_vault, write_transaction
from core.filing import dossier

OPTIONAL_FIELDS = ("submitting_party", "party_reason", "material_role", "evidence_no", "bundle_parent")
# Rows that name a document by one of its pages or blocks.
BY_PAGE = ("entities_events", "pending_verifications")
BY_BLOCK = ("entities_stamps", "entities_finance")
# Rows that name a document only by its id: (table, column).
BY_DOC = (("entities_events", "doc_id"), ("pending_verifications", "doc_id"), ("entities_stamps", "doc_id"),
          ("entities_finance", "doc_id"), ("entities_persons", "first_seen_doc_id"), ("documents", "parent_doc_id"),
          ("documents", "semantic_rel_target_id"), ("evidence_files", "doc_id"))


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _read_groups(text):
    import json

    value = json.loads(text) if text.strip() else {}
    groups = value.get("groups") if isinstance(value, dict) else None
    if not isinstance(groups, list):
        raise ValueError("organize-apply: the input must be an object with a groups list")
    for i, g in enumerate(groups, 1):
        if not isinstance(g, dict) or not isinstance(g.get("page_ids"), list) or not g["page_ids"] \
                or not all(isinstance(p, str) for p in g["page_ids"]):
            raise ValueError(f"organize-apply: group {i} names no pages")
        for key in ("title", "doc_type") + OPTIONAL_FIELDS:
            if g.get(key) is not None and not isinstance(g[key], str):
                raise ValueError(f"organize-apply: group {i}: {key} must be a text")
    return groups


def check(conn, case_id, groups):
    """The current document of every page; ValueError naming the first
    page that is unknown, of another case or in two groups."""
    dossier.require_case(conn, case_id)
    owner, seen = {}, set()
    for i, g in enumerate(groups, 1):
        for pid in g["page_ids"]:
            if pid in seen:
                raise ValueError(f"organize-apply: page {pid} appears in more than one group")
            seen.add(pid)
            row = conn.execute("SELECT case_id, doc_id FROM pages WHERE id = ?", (pid,)).fetchone()
            if row is None:
                raise ValueError(f"organize-apply: page {pid} does not exist")
            if row[0] != case_id:
                raise ValueError(f"organize-apply: page {pid} belongs to another case")
            owner[pid] = row[1]
    return owner


def _target(conn, case_id, group, owner, taken):
    first_doc = owner[group["page_ids"][0]]
    if first_doc and first_doc not in taken and conn.execute(
            "SELECT 1 FROM documents WHERE id = ? AND case_id = ?", (first_doc, case_id)).fetchone():
        return first_doc, False
    doc_id = new_id("doc_")
    raw = conn.execute("SELECT raw_file_id FROM pages WHERE id = ?", (group["page_ids"][0],)).fetchone()[0]
    conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES (?, ?, ?, '')",
                 (doc_id, case_id, raw))
    return doc_id, True


def _repoint_pages(conn, doc_id, page_ids):
    moved = 0
    for pid in page_ids:
        moved += conn.execute("UPDATE pages SET doc_id = ? WHERE id = ? AND doc_id IS NOT ?",
                              (doc_id, pid, doc_id)).rowcount
        conn.execute("UPDATE blocks SET doc_id = ? WHERE page_id = ? AND doc_id IS NOT ?", (doc_id, pid, doc_id))
        for table in BY_PAGE:
            conn.execute(f"UPDATE {table} SET doc_id = ? WHERE page_id = ? AND doc_id IS NOT ?", (doc_id, pid, doc_id))
        for table in BY_BLOCK:
            conn.execute(f"UPDATE {table} SET doc_id = ? WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?) "
                         f"AND doc_id IS NOT ?", (doc_id, pid, doc_id))
    return moved


def _set_fields(conn, doc_id, group):
    sets = {"doc_title": group.get("title") or "", "doc_type": group.get("doc_type") or ""}
    for key in OPTIONAL_FIELDS:
        if group.get(key) is not None:
            sets[key] = group[key]
    span = conn.execute("SELECT min(seq_page_num), max(seq_page_num) FROM pages WHERE doc_id = ?", (doc_id,)).fetchone()
    sets["page_start"], sets["page_end"] = span
    cols = ", ".join(f"{k} = ?" for k in sets)
    where = " OR ".join(f"{k} IS NOT ?" for k in sets)
    values = list(sets.values())
    conn.execute(f"UPDATE documents SET {cols} WHERE id = ? AND ({where})", values + [doc_id] + values)


def _remove_emptied(conn, case_id, before, receiver):
    removed = []
    for doc_id in sorted(before):
        if conn.execute("SELECT 1 FROM pages WHERE doc_id = ? UNION ALL SELECT 1 FROM blocks WHERE doc_id = ? "
                        "LIMIT 1", (doc_id, doc_id)).fetchone():
            continue
        for table, column in BY_DOC:
            conn.execute(f"UPDATE {table} SET {column} = ? WHERE case_id = ? AND {column} = ?",
                         (receiver[doc_id], case_id, doc_id))
        conn.execute("DELETE FROM documents WHERE id = ? AND case_id = ?", (doc_id, case_id))
        removed.append(doc_id)
    return removed


def apply(conn, case_id, groups):
    with write_transaction(conn):
        owner = check(conn, case_id, groups)
        taken, documents, moved = set(), [], 0
        # The document that receives each old document's first page named.
        receiver = {}
        for g in groups:
            doc_id, created = _target(conn, case_id, g, owner, taken)
            taken.add(doc_id)
            for pid in g["page_ids"]:
                if owner[pid]:
                    receiver.setdefault(owner[pid], doc_id)
            moved += _repoint_pages(conn, doc_id, g["page_ids"])
            documents.append({"doc_id": doc_id, "title": g.get("title") or "", "page_ids": g["page_ids"],
                              "created": created})
        # Fields and page spans once every page is in its place.
        for g, d in zip(groups, documents):
            _set_fields(conn, d["doc_id"], g)
        before = {d for d in owner.values() if d} - taken
        removed = _remove_emptied(conn, case_id, before, receiver)
        if moved or removed or any(d["created"] for d in documents):
            stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
            conn.execute("UPDATE cases SET updated_at = ? WHERE id = ?", (stamp, case_id))
    return {"case_id": case_id, "groups": len(groups), "documents": documents, "pages_moved": moved,
            "documents_created": sum(1 for d in documents if d["created"]), "documents_removed": removed}


@subcommand("organize-apply", add_arguments)
def run(args):
    import sys

    groups = _read_groups(sys.stdin.read())
    conn = open_vault(args.db)
    try:
        answer = apply(conn, args.case_id, groups)
    finally:
        conn.close()
    emit(answer)
    return 0
