"""``semantic-organize-apply``: writes a semantic plan's items into the
case's documents (vault fields only; no file is touched).

    core.cli --db DB --vault-root ROOT semantic-organize-apply --case-id ID

Standard input (read to its end; no flag announces it): {items: [{doc_id,
folder_key, summary, canonical_title, version_of, order, custom_folder}],
apply_renames, lock_standard_folders, use_custom_folders}.

Every item is checked first (an object naming a document of this case,
none twice, texts where texts are expected); one failure refuses all with
nothing written. Then, in one transaction, each document gets
``semantic_group`` (the item's ``custom_folder`` when
``use_custom_folders`` and it is given, else ``folder_key``),
``semantic_summary``, ``canonical_title``, ``semantic_order``, the version
link (``semantic_rel_kind`` "version" and its target, or none) and the
time; ``apply_renames`` also sets the title to the canonical one;
``lock_standard_folders`` sets ``pinned_folder_key`` to ``folder_key``.

Prints {case_id, updated, renamed: [{doc_id, old_title, new_title}],
pinned}.
"""

import json
import sys

from core import dossier
from core.registry import emit, subcommand
from core.vault import open_vault, write_transaction

TEXT_KEYS = ("folder_key", "summary", "canonical_title", "version_of", "custom_folder")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _read(text):
    value = json.loads(text) if text.strip() else {}
    if not isinstance(value, dict) or not isinstance(value.get("items"), list):
        raise ValueError("semantic-organize-apply: items must be a list")
    for i, item in enumerate(value["items"], 1):
        if not isinstance(item, dict) or not isinstance(item.get("doc_id"), str):
            raise ValueError(f"semantic-organize-apply: item {i} names no document")
        for key in TEXT_KEYS:
            if item.get(key) is not None and not isinstance(item[key], str):
                raise ValueError(f"semantic-organize-apply: item {i}: {key} must be a text")
        order = item.get("order")
        if order is not None and (isinstance(order, bool) or not isinstance(order, int)):
            raise ValueError(f"semantic-organize-apply: item {i}: order must be an integer")
    flags = {k: value.get(k, d) is True or (value.get(k) is None and d)
             for k, d in (("apply_renames", True), ("lock_standard_folders", True), ("use_custom_folders", False))}
    return value["items"], flags


def _check(conn, case_id, items):
    dossier.require_case(conn, case_id)
    seen = set()
    for item in items:
        doc_id = item["doc_id"]
        if doc_id in seen:
            raise ValueError(f"semantic-organize-apply: document {doc_id} appears twice")
        seen.add(doc_id)
        if conn.execute("SELECT 1 FROM documents WHERE id = ? AND case_id = ?", (doc_id, case_id)).fetchone() is None:
            raise ValueError(f"semantic-organize-apply: document {doc_id} is not a document of this case")


def apply(conn, case_id, items, flags):
    renamed, pinned = [], 0
    with write_transaction(conn):
        _check(conn, case_id, items)
        for n, item in enumerate(items, 1):
            folder = item.get("folder_key") or ""
            group = item.get("custom_folder") if flags["use_custom_folders"] and item.get("custom_folder") else folder
            target = item.get("version_of") or ""
            sets = {"semantic_group": group, "semantic_summary": item.get("summary") or "",
                    "canonical_title": item.get("canonical_title") or "",
                    "semantic_order": item.get("order") if item.get("order") is not None else n,
                    "semantic_rel_kind": "version" if target else "", "semantic_rel_target_id": target}
            old = conn.execute("SELECT doc_title FROM documents WHERE id = ?", (item["doc_id"],)).fetchone()[0]
            new_title = sets["canonical_title"]
            if flags["apply_renames"] and new_title and new_title != old:
                sets["doc_title"] = new_title
                renamed.append({"doc_id": item["doc_id"], "old_title": old, "new_title": new_title})
            if flags["lock_standard_folders"] and folder:
                sets["pinned_folder_key"] = folder
                pinned += 1
            cols = ", ".join(f"{k} = ?" for k in sets)
            conn.execute(f"UPDATE documents SET {cols}, semantic_updated_at = datetime('now') WHERE id = ?",
                         list(sets.values()) + [item["doc_id"]])
    return {"case_id": case_id, "updated": len(items), "renamed": renamed, "pinned": pinned}


@subcommand("semantic-organize-apply", add_arguments)
def run(args):
    items, flags = _read(sys.stdin.read())
    conn = open_vault(args.db)
    try:
        answer = apply(conn, args.case_id, items, flags)
    finally:
        conn.close()
    emit(answer)
    return 0
