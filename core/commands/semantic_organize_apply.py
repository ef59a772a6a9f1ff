"""``semantic-organize-apply``: writes a semantic plan's items into the
case's documents (vault fields only; no file is touched).

    core.cli --db DB --vault-root ROOT semantic-organize-apply --case-id ID

Standard input (read to its end; no flag announces it): {items: [{doc_id,
folder_key, summary, canonical_title, version_of, order, custom_folder}],
apply_renames, lock_standard_folders, use_custom_folders}.

A saved plan outlives documents: an item whose document is gone from the
vault (deleted, or replaced by a new import) is left out, and a version
link to such a document is dropped; the answer names both in Chinese.
Every other item is checked first (an object naming a document of this
case, none twice, texts where texts are expected, a folder key of the
filing scheme, a version of another document of this case, no cycle of
versions); one failure refuses all with nothing written and one Chinese
line on standard error. Then, in one transaction, each document gets
``semantic_summary``, ``canonical_title``, ``semantic_order``, the version
link (``semantic_rel_kind`` "version" and its target, or none),
``semantic_group`` (the first document of its chain of versions, shared
by the chain; empty for a document without versions) and the time;
``apply_renames`` also sets the title to the canonical one;
``lock_standard_folders`` sets ``pinned_folder_key`` to ``folder_key``;
``use_custom_folders`` keeps the items' ``custom_folder`` names, with
their documents, as the custom folders of the case's saved plan.

Prints {case_id, updated, renamed: [{doc_id, old_title, new_title}],
pinned, left_out: [doc_id], message}: ``message`` says in Chinese what was
left out, null when nothing was.
"""

import json
import sys

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault, write_transaction
from core.filing import filing_scheme

TEXT_KEYS = ("folder_key", "summary", "canonical_title", "version_of", "custom_folder")


class Refused(Exception):
    """A plan refused whole: its Chinese message."""


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _read(text):
    try:
        value = json.loads(text) if text.strip() else {}
    except ValueError:
        raise Refused("语义整理方案不是有效的 JSON") from None
    if not isinstance(value, dict) or not isinstance(value.get("items"), list):
        raise Refused("语义整理方案的条目必须是列表")
    for i, item in enumerate(value["items"], 1):
        if not isinstance(item, dict) or not isinstance(item.get("doc_id"), str):
            raise Refused(f"第 {i} 条未指明文书")
        for key in TEXT_KEYS:
            if item.get(key) is not None and not isinstance(item[key], str):
                raise Refused(f"第 {i} 条的 {key} 必须是文本")
        order = item.get("order")
        if order is not None and (isinstance(order, bool) or not isinstance(order, int)):
            raise Refused(f"第 {i} 条的 order 必须是整数")
    flags = {k: value.get(k, d) is True or (value.get(k) is None and d)
             for k, d in (("apply_renames", True), ("lock_standard_folders", True), ("use_custom_folders", False))}
    return value["items"], flags


def _gone(conn, doc_id):
    return conn.execute("SELECT 1 FROM documents WHERE id = ?", (doc_id,)).fetchone() is None


def _without_gone(conn, items):
    """(The items whose document is still in the vault, with version links
    to gone documents dropped; the documents of the items left out; the
    documents whose version link was dropped)."""
    kept, left_out, unlinked = [], [], []
    for item in items:
        if _gone(conn, item["doc_id"]):
            if item["doc_id"] not in left_out:
                left_out.append(item["doc_id"])
            continue
        if item.get("version_of") and _gone(conn, item["version_of"]):
            item = {k: v for k, v in item.items() if k != "version_of"}
            unlinked.append(item["doc_id"])
        kept.append(item)
    return kept, left_out, unlinked


def left_out_message(left_out, unlinked):
    """What the answer tells of the documents the plan named that are gone."""
    parts = []
    if left_out:
        parts.append(f"方案中 {len(left_out)} 份文书已不在本案中（已删除或已被重新导入替换），已跳过: "
                     + "、".join(left_out))
    if unlinked:
        parts.append(f"{len(unlinked)} 份文书的版本关系指向已不在本案中的文书，已按无版本处理: " + "、".join(unlinked))
    return "；".join(parts) or None


def _check(conn, case_id, items):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise Refused(f"案件不存在: {case_id}")
    seen = set()
    for item in items:
        doc_id = item["doc_id"]
        if doc_id in seen:
            raise Refused(f"文书 {doc_id} 在方案中出现了两次")
        seen.add(doc_id)
        for ref in (doc_id, item.get("version_of")):
            if ref and conn.execute("SELECT 1 FROM documents WHERE id = ? AND case_id = ?",
                                    (ref, case_id)).fetchone() is None:
                raise Refused(f"文书 {ref} 不是本案的文书")
        if item.get("version_of") == doc_id:
            raise Refused(f"文书 {doc_id} 不能是它自己的版本")
        if item.get("folder_key") and item["folder_key"] not in filing_scheme.folder_names("zh"):
            raise Refused(f"{item['folder_key']} 不是归档方案中的文件夹")
    parent = {it["doc_id"]: it.get("version_of") for it in items if it.get("version_of")}
    for doc_id in parent:
        seen, at = {doc_id}, parent[doc_id]
        while at in parent:
            if at in seen:
                raise Refused(f"文书 {doc_id} 的版本关系构成循环")
            seen.add(at)
            at = parent[at]


def version_groups(items):
    """doc_id -> the first document of its chain of versions, for every
    document in a chain (the chain's first included)."""
    parent = {it["doc_id"]: it.get("version_of") for it in items if it.get("version_of")}
    groups = {}
    for doc_id in parent:
        root = doc_id
        while parent.get(root):  # no cycles: _check refused them
            root = parent[root]
        groups[doc_id] = groups[root] = root
    return groups


def _keep_custom_folders(conn, case_id, items):
    folders = {}
    for item in items:
        if item.get("custom_folder"):
            folders.setdefault(item["custom_folder"], []).append(item["doc_id"])
    value = json.dumps([{"key": k, "name": k, "doc_ids": ids} for k, ids in folders.items()], ensure_ascii=False)
    conn.execute("INSERT INTO case_semantic_plans (case_id, custom_folders_json) VALUES (?, ?) ON CONFLICT(case_id) "
                 "DO UPDATE SET custom_folders_json = excluded.custom_folders_json", (case_id, value))


def apply(conn, case_id, items, flags):
    renamed, pinned = [], 0
    with write_transaction(conn):
        items, left_out, unlinked = _without_gone(conn, items)
        _check(conn, case_id, items)
        groups = version_groups(items)
        for n, item in enumerate(items, 1):
            folder = item.get("folder_key") or ""
            target = item.get("version_of") or ""
            sets = {"semantic_group": groups.get(item["doc_id"], ""), "semantic_summary": item.get("summary") or "",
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
        if flags["use_custom_folders"]:
            _keep_custom_folders(conn, case_id, items)
    return {"case_id": case_id, "updated": len(items), "renamed": renamed, "pinned": pinned, "left_out": left_out,
            "message": left_out_message(left_out, unlinked)}


@subcommand("semantic-organize-apply", add_arguments)
def run(args):
    try:
        items, flags = _read(sys.stdin.read())
        conn = open_vault(args.db)
        try:
            answer = apply(conn, args.case_id, items, flags)
        finally:
            conn.close()
    except Refused as exc:
        print(exc, file=sys.stderr)
        return 1
    emit(answer)
    return 0
