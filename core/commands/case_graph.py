"""``case-graph``: the relationship graph of a case, drawn by a language
model from the case's parties and the pages that name them.

    core.cli --db DB --vault-root ROOT case-graph --case-id ID --config-stdin [--force]

Standard input: {vlm, options}. The nodes are the case's persons; the model
is given them and numbered pages and answers edges. An edge is kept only
when both ends are known nodes (and differ) and its page is one it was
given; the page's title comes from the vault. With fewer than two persons
or no page text the answer is {status: "insufficient_evidence", summary,
missing_info} and nothing is asked or stored, unless --force. A drawn graph
is kept for the case (core.case_rules.case_graph_store) and printed as {status:
"ready", ready, nodes, edges, summary, quality_score, updated_at}.
"""

import sys

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault, write_transaction
from core.case_rules import case_graph_store
from core.intake.transcribe import RunnerError
from core.models import model_http

MAX_PAGES = 40
MAX_PAGE_CHARS = 1500
CATEGORIES = ("litigation", "infringement", "money", "contract", "agency", "corporate", "other")
_ROLES = (("plaintiff", ("原告", "申请人", "上诉人", "plaintiff", "claimant")),
          ("defendant", ("被告", "被申请人", "被上诉人", "defendant", "respondent")),
          ("third_party", ("第三人", "third")), ("legal_rep", ("律师", "代理", "lawyer", "counsel")),
          ("court", ("法院", "法官", "审判", "仲裁", "court", "judge")))


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--force", action="store_true")


def category_of(role):
    role = (role or "").lower()
    for cat, words in _ROLES:
        if any(w in role for w in words):
            return cat
    return "other"


def nodes_of(conn, case_id):
    rows = conn.execute("SELECT id, name, COALESCE(person_role, '') FROM entities_persons WHERE case_id = ? "
                        "ORDER BY id", (case_id,))
    return [{"id": r[0], "label": r[1], "subtitle": r[2], "category": category_of(r[2])} for r in rows]


def pages_of(conn, case_id):
    """[(doc_id, doc_title, page_no, text)] of the case's first pages with text."""
    pages = {}
    for doc_id, title, page_no, text in conn.execute(
            "SELECT b.doc_id, COALESCE(d.doc_title, ''), COALESCE(p.seq_page_num, 1), b.content_text "
            "FROM blocks b JOIN documents d ON d.id = b.doc_id LEFT JOIN pages p ON p.id = b.page_id "
            "WHERE b.case_id = ? AND b.content_text != '' ORDER BY d.created_at, d.id, 3, b.block_index",
            (case_id,)):
        key = (doc_id, int(page_no))
        if key not in pages and len(pages) >= MAX_PAGES:
            continue
        entry = pages.setdefault(key, [title, ""])
        entry[1] = (entry[1] + "\n" + text)[:MAX_PAGE_CHARS]
    return [(d, t, n, text) for (d, n), (t, text) in pages.items()]


def _prompt(nodes, pages):
    people = "\n".join(f"- {n['id']}: {n['label']} ({n['subtitle'] or '-'})" for n in nodes)
    text = "\n\n".join(f"[doc_id={d} page_no={n}] {t}\n{body}" for d, t, n, body in pages)
    return ("Draw the relations between these parties of a legal case, using only the pages below.\n"
            f"Parties (id: name (role)):\n{people}\n\nPages:\n{text}\n\n"
            "Answer one JSON object: {\"edges\": [{\"source\": id, \"target\": id, \"category\": one of "
            f"{', '.join(CATEGORIES)}, \"relation\": text, \"amount_yuan\": number or null, \"evidence_note\": text, "
            "\"doc_id\": text, \"page_no\": number}], \"summary\": text, \"quality_score\": 0-100}")


def parse_answer(text):
    return model_http.json_in_answer(text, dict) or {}


def keep_edges(raw, nodes, pages):
    """The model's edges between known nodes, anchored to a page it was given."""
    ids = {n["id"] for n in nodes}
    titles = {(d, n): t for d, t, n, _ in pages}
    kept = []
    for e in raw if isinstance(raw, list) else []:
        if not isinstance(e, dict):
            continue
        src, dst = e.get("source"), e.get("target")
        try:
            anchor = (e.get("doc_id"), int(e.get("page_no")))
        except (TypeError, ValueError):
            continue
        if src not in ids or dst not in ids or src == dst or anchor not in titles:
            continue
        amount = e.get("amount_yuan")
        kept.append({"source": src, "target": dst,
                     "category": e.get("category") if e.get("category") in CATEGORIES else "other",
                     "relation": str(e.get("relation") or ""),
                     "amount_yuan": amount if isinstance(amount, (int, float)) and not isinstance(amount, bool) else None,
                     "evidence_note": str(e.get("evidence_note") or ""),
                     "doc_id": anchor[0], "doc_title": titles[anchor], "page_no": anchor[1]})
    return kept


def insufficient(nodes, pages):
    missing = []
    if len(nodes) < 2:
        missing.append("at least two parties of the case")
    if not pages:
        missing.append("recognised text of the case's documents")
    return missing


def build(conn, case_id, config, force):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise LookupError(f"case not found: {case_id}")
    nodes, pages = nodes_of(conn, case_id), pages_of(conn, case_id)
    missing = insufficient(nodes, pages)
    if missing and not force:
        return {"status": "insufficient_evidence", "ready": False, "nodes": [], "edges": [],
                "summary": "The evidence is not enough to draw the relationship graph.", "missing_info": missing,
                "quality_score": 0, "updated_at": None}
    answer = parse_answer(model_http.ask_configured(config, [{"role": "user", "content": _prompt(nodes, pages)}],
                                                    4000).text) if pages else {}
    score = answer.get("quality_score")
    graph = {"nodes": nodes, "edges": keep_edges(answer.get("edges"), nodes, pages),
             "summary": str(answer.get("summary") or ""),
             "quality_score": max(0, min(100, int(score))) if isinstance(score, (int, float)) else 0}
    with write_transaction(conn):
        case_graph_store.save(conn, case_id, graph)
    stored, _ = case_graph_store.load(conn, case_id)
    return {"status": "ready", "ready": True, **graph, "missing_info": missing, "updated_at": stored["updated_at"]}


@subcommand("case-graph", add_arguments)
def run(args):
    config = read_config_stdin() if args.config_stdin else {}
    conn = open_vault(args.db)
    try:
        emit(build(conn, args.case_id, config, args.force))
    except RunnerError as exc:
        print(f"case-graph: {exc.message}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    return 0
