"""``organize-propose``: a proposed dossier organization of a case: which
pages form which document, its title and type, its evidence number and
catalog.

    core.cli --db DB --vault-root ROOT organize-propose --case-id ID --mode rules|llm --config-stdin

Standard input: {doc_ids, use_catalog, catalog_ids, split_granularity,
explicit_party} and, in "llm" mode, {vlm, options}.

Rules: one group per document ("page" granularity: one per page), titled
by the document's own title or else its kind by keywords; with
``use_catalog`` each group whose title matches a catalog row, or whose
first page lies in the row's page range inside the catalog's document (of
the catalogs named, or all detected), takes the row's number as
``evidence_no`` and the catalog as ``bundle_parent``.
``explicit_party`` becomes every group's ``submitting_party``.

Model ("llm"): the model is shown the pages (id and opening text) and
answers groups; only groups of this case's pages under consideration are
kept, each page once (a later group's repeat is dropped); pages the model
left out are grouped by the rules. A failing model call exits 1 naming
the service.

Prints {case_id, mode, groups: [{title, doc_type, confidence, page_ids,
submitting_party, party_reason, material_role, evidence_no, bundle_parent,
source: "rules"|"model"}], catalogs, dropped_pages, total_tokens}.
Reads only.
"""

import sys

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault
from core.filing import dossier
from core.intake.transcribe import RunnerError
from core.models import model_http

MAX_TOKENS = 4000
PAGE_HEAD = 160
PROMPT = ("你是律师助理，负责整理卷宗。下面是案件的页面（页面ID与开头文字）。请把属于同一份材料的页面分为一组，"
          "按原顺序，只输出JSON：{\"groups\": [{\"title\": 标题, \"doc_type\": 类型, \"confidence\": 0到1, "
          "\"page_ids\": [页面ID]}]}。")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--config-stdin", action="store_true")


def _group(title, doc_type, page_ids, party, source, confidence):
    return {"title": title, "doc_type": doc_type, "confidence": confidence, "page_ids": page_ids,
            "submitting_party": party, "party_reason": "explicit" if party else "", "material_role": "",
            "evidence_no": "", "bundle_parent": "", "source": source}


def rule_groups(docs, granularity, party, pages_left=None):
    """Groups by document (or by page, each titled by its own kind when it
    shows one), only of pages in ``pages_left`` when it is given."""
    groups = []
    for doc in docs:
        pages = [p for p in doc["pages"] if pages_left is None or p["id"] in pages_left]
        if not pages:
            continue
        kind, kind_title = dossier.kind_of(doc["title"], doc["text"])
        title, doc_type = doc["title"] or kind_title, doc["doc_type"] or kind
        if granularity != "page":
            groups.append(_group(title, doc_type, [p["id"] for p in pages], party, "rules", 0.6))
            continue
        for p in pages:
            own = dossier.kind_of("", p["text"])
            page_title, page_type = (title, doc_type) if own == dossier.OTHER else (own[1], own[0])
            groups.append(_group(page_title, page_type, [p["id"]], party, "rules", 0.5))
    return groups


def _number_by_catalog(groups, catalogs, docs):
    """Numbers each group after the first catalog row that names its
    title, or whose page range holds the group's first page (counted in
    the catalog's own document)."""
    where = {p["id"]: (d["id"], p["seq"]) for d in docs for p in d["pages"]}
    for catalog in catalogs:
        for row in catalog["entries"]:
            for g in groups:
                if g["evidence_no"] or g["doc_type"] == "catalog":
                    continue
                doc_id, seq = where.get(g["page_ids"][0], (None, None))
                by_title = row["title"] and (row["title"] in g["title"] or g["title"] in row["title"])
                by_pages = row["pages"] and doc_id == catalog["doc_id"] and row["pages"][0] <= seq <= row["pages"][1]
                if by_title or by_pages:
                    g["evidence_no"] = row["no"]
                    g["bundle_parent"] = catalog["title"]
                    break


def model_groups(config, docs, party):
    """(groups, dropped page ids, tokens) of the model's answer, kept to
    the pages shown, each once."""
    shown = {p["id"]: doc for doc in docs for p in doc["pages"]}
    lines = [f"{p['id']}: {' '.join(p['text'].split())[:PAGE_HEAD]}" for doc in docs for p in doc["pages"]]
    answer = model_http.ask_configured(config, [{"role": "system", "content": PROMPT},
                                                {"role": "user", "content": "\n".join(lines)}], max_tokens=MAX_TOKENS)
    value = model_http.json_in_answer(answer.text)
    raw = value.get("groups") if isinstance(value, dict) else value
    groups, used, dropped = [], set(), []
    for g in raw if isinstance(raw, list) else []:
        ids = g.get("page_ids") if isinstance(g, dict) else None
        if not isinstance(ids, list):
            continue
        keep = []
        for pid in ids:
            if isinstance(pid, str) and pid in shown and pid not in used:
                used.add(pid)
                keep.append(pid)
            else:
                dropped.append(pid if isinstance(pid, str) else str(pid))
        if not keep:
            continue
        first = shown[keep[0]]
        kind, kind_title = dossier.kind_of(first["title"], first["text"])
        title = g.get("title") if isinstance(g.get("title"), str) and g["title"].strip() else kind_title
        doc_type = g.get("doc_type") if isinstance(g.get("doc_type"), str) and g["doc_type"].strip() else kind
        conf = g.get("confidence")
        conf = float(conf) if isinstance(conf, (int, float)) and not isinstance(conf, bool) else 0.8
        groups.append(_group(title.strip(), doc_type.strip(), keep, party, "model", min(max(conf, 0.0), 1.0)))
    return groups, used, dropped, answer.total_tokens


def propose(conn, case_id, mode, config):
    dossier.require_case(conn, case_id)
    docs = dossier.load_documents(conn, case_id, config.get("doc_ids"))
    granularity = config.get("split_granularity", "document")
    party = config.get("explicit_party") or ""
    party = party if isinstance(party, str) else ""
    dropped, tokens = [], 0
    if mode == "llm":
        groups, used, dropped, tokens = model_groups(config, docs, party)
        left = {p["id"] for d in docs for p in d["pages"]} - used
        groups += rule_groups(docs, granularity, party, left)
    else:
        groups = rule_groups(docs, granularity, party)
    catalogs = []
    if config.get("use_catalog") is True:
        every_doc = dossier.load_documents(conn, case_id)
        named = config.get("catalog_ids")
        catalogs = [c for c in dossier.detect_catalogs(every_doc) if not isinstance(named, list) or c["doc_id"] in named]
        _number_by_catalog(groups, catalogs, every_doc)
    return {"case_id": case_id, "mode": mode, "groups": groups, "catalogs": catalogs, "dropped_pages": dropped,
            "total_tokens": tokens}


@subcommand("organize-propose", add_arguments)
def run(args):
    config = read_config_stdin() if args.config_stdin else {}
    mode = "llm" if args.mode == "llm" else "rules"
    conn = open_vault(args.db)
    try:
        answer = propose(conn, args.case_id, mode, config)
    except RunnerError as exc:
        print(f"organize-propose: {exc.message}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    emit(answer)
    return 0
