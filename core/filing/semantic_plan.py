"""Semantic organization plans: for each document of a case a folder of
the standard filing scheme (core.filing.filing_scheme), a summary, a canonical
title and, among documents of one folder whose texts nearly coincide,
which is a version of which.

A plan is made by rules (document kinds of ``core.filing.dossier`` placed as the
filing scheme places a type and title) or with a model, whose items are
kept only for this case's documents, each once; the rest stay the rules'.
Plans are kept in ``case_semantic_plans``, one per case.
"""

import json

from core.filing import dossier, filing_scheme
from core.models import model_http

SUMMARY_CHARS = 120
# Texts at least this similar (shared trigrams) are versions.
VERSION_SIMILARITY = 0.8
MIN_VERSION_CHARS = 20
SHINGLE_CHARS = 5000
MAX_TOKENS = 4000
# One model call's limits (seconds to a first answer, tries).
MODEL_TIMEOUT = model_http.CHAT_TIMEOUT
MODEL_ATTEMPTS = model_http.CHAT_ATTEMPTS
PROMPT = ("你是律师助理，按内容整理案件文件。可用文件夹：{folders}。{instruction}对每个文件给出文件夹、"
          "一句话摘要和规范标题，只输出JSON：{{\"items\": [{{\"doc_id\": ID, \"folder_key\": 文件夹键, "
          "\"summary\": 摘要, \"canonical_title\": 标题}}]}}。")


class Choices:
    """The filing choices a plan is made for: language, the minimal
    scheme, the side we act for (documents another party submitted go
    to the opposing evidence)."""

    def __init__(self, lang="zh", minimal=False, side=None, profile=None):
        self.lang = filing_scheme.lang_of(lang)
        self.minimal = bool(minimal)
        self.side = side or ""
        self.profile = filing_scheme.profile_of(profile)[0]
        self.names = filing_scheme.folder_names(self.lang, self.minimal)


def _place(doc, kind_title, choices):
    return filing_scheme.place({"pinned_folder_key": doc.get("pinned_folder_key"), "doc_type": doc["doc_type"],
                                "doc_title": f"{doc['title']} {kind_title}"}, choices.minimal,
                               filing_scheme.is_opposing(doc, choices.side))


def shingles(text):
    """The set of character trigrams of a text's opening (whitespace
    removed)."""
    chars = "".join((text or "").split())[:SHINGLE_CHARS]
    return {chars[i:i + 3] for i in range(max(len(chars) - 2, 0))}


def similarity(a, b):
    """Jaccard similarity of two trigram sets (0 when both are empty)."""
    return len(a & b) / len(a | b) if a or b else 0.0


def _rules_item(doc, choices):
    kind, kind_title = dossier.kind_of(doc["title"], doc["text"])
    key = _place(doc, kind_title, choices)
    summary = " ".join(doc["text"].split())[:SUMMARY_CHARS]
    return {"doc_id": doc["id"], "title": doc["title"], "canonical_title": doc["title"].strip() or kind_title,
            "folder_key": key, "folder": choices.names[key], "summary": summary, "version_of": None,
            "similarity": None, "source": "rules"}


def _mark_versions(items, docs):
    """Within a folder, a document whose text nearly equals an earlier
    one's is marked as its version."""
    grams = {d["id"]: shingles(d["text"]) for d in docs}
    for i, item in enumerate(items):
        mine = grams[item["doc_id"]]
        if len(mine) < MIN_VERSION_CHARS:
            continue
        for earlier in items[:i]:
            theirs = grams[earlier["doc_id"]]
            if earlier["folder_key"] != item["folder_key"] or earlier["version_of"] or len(theirs) < MIN_VERSION_CHARS:
                continue
            sim = similarity(mine, theirs)
            if sim >= VERSION_SIMILARITY:
                item["version_of"], item["similarity"] = earlier["doc_id"], round(sim, 3)
                break


def _model_items(config, docs, choices, instruction):
    """({doc_id: item fields}, tokens) of the model's answer: known
    documents only, each once, a folder key of the scheme or none."""
    folders = "、".join(f"{k}（{name}）" for k, name in choices.names.items())
    ask = f"要求：{instruction}。" if instruction else ""
    lines = [f"{d['id']} | {d['title']} | {' '.join(d['text'].split())[:300]}" for d in docs]
    answer = model_http.ask_configured(config, [
        {"role": "system", "content": PROMPT.format(folders=folders, instruction=ask)},
        {"role": "user", "content": "\n".join(lines)}], max_tokens=MAX_TOKENS, timeout=MODEL_TIMEOUT,
        attempts=MODEL_ATTEMPTS)
    value = model_http.json_in_answer(answer.text)
    raw = value.get("items") if isinstance(value, dict) else value
    known, found = {d["id"] for d in docs}, {}
    for item in raw if isinstance(raw, list) else []:
        doc_id = item.get("doc_id") if isinstance(item, dict) else None
        if doc_id not in known or doc_id in found:
            continue
        found[doc_id] = {k: item[k].strip() for k in ("folder_key", "summary", "canonical_title")
                         if isinstance(item.get(k), str) and item[k].strip()}
        if found[doc_id].get("folder_key") not in choices.names:
            found[doc_id].pop("folder_key", None)
    return found, answer.total_tokens


def make_plan(docs, choices, instruction="", config=None):
    """(plan, tokens): rules alone without ``config``, else the model's
    items over the rules'. The model's RunnerError passes on."""
    items = [_rules_item(d, choices) for d in docs]
    tokens = 0
    if config is not None:
        found, tokens = _model_items(config, docs, choices, instruction)
        for item in items:
            if item["doc_id"] in found:
                item.update(found[item["doc_id"]], source="model")
                item["folder"] = choices.names[item["folder_key"]]
    _mark_versions(items, docs)
    items.sort(key=lambda it: it["folder_key"])
    for n, item in enumerate(items, 1):
        item["order"] = n
    used = sorted({it["folder_key"] for it in items})
    return {"profile": choices.profile, "lang": choices.lang, "side": choices.side, "minimal": choices.minimal,
            "folders": [{"key": k, "display": choices.names[k]} for k in used], "items": items}, tokens


def save(conn, case_id, instruction, mode, plan, tokens):
    conn.execute(
        "INSERT INTO case_semantic_plans (case_id, instruction, mode, plan_json, total_tokens, updated_at) "
        "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(case_id) DO UPDATE SET instruction = excluded.instruction, "
        "mode = excluded.mode, plan_json = excluded.plan_json, total_tokens = excluded.total_tokens, "
        "updated_at = excluded.updated_at",
        (case_id, instruction, mode, json.dumps(plan, ensure_ascii=False), tokens))


def load(conn, case_id):
    """The saved plan's record, or {"plan": None} when there is none."""
    row = conn.execute("SELECT instruction, mode, custom_folders_json, plan_json, total_tokens, updated_at "
                       "FROM case_semantic_plans WHERE case_id = ?", (case_id,)).fetchone()
    if row is None:
        return {"plan": None}
    try:
        plan, folders = json.loads(row[3]), json.loads(row[2])
    except ValueError:
        return {"plan": None}
    return {"case_id": case_id, "instruction": row[0], "mode": row[1], "custom_folders": folders, "plan": plan,
            "total_tokens": row[4], "updated_at": row[5]}
