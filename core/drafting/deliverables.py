"""Deliverables in the engine: the eight kinds with their section templates,
the stored versions (table ``case_deliverables``) and the prompts that ask
a model to outline, draft or revise one.

A model's text never overwrites a row: ``insert_version`` adds the next
version of the same case and kind, its number read and its row inserted in
one BEGIN IMMEDIATE transaction.

What a prompt tells the model about a case (``case_brief``), each part
bounded: the case's name and number; its parties with their roles
(``entities_persons``, excluded ones left out, the lawyer's clients marked);
its timeline (``entities_events``); its amounts (``entities_finance``);
excerpts of its evidence (``blocks`` by document, at most
EVIDENCE_BUDGET characters, shared out among the documents); and the
lawyer's firm and name.
"""

import json
import sqlite3

from core.basics.vault import new_id, write_transaction
from core.models.model_http import json_in_answer

# kind -> (Chinese name, sections in order)
DOC_KINDS = {
    "complaint": ("民事起诉状", ["原告、被告的基本信息", "诉讼请求", "事实与理由", "此致 ××人民法院", "具状人及日期",
                                "附：证据清单"]),
    "defense": ("民事答辩状", ["答辩人、被答辩人的基本信息", "答辩请求", "事实与理由（答辩意见）", "此致 ××人民法院",
                               "答辩人及日期"]),
    "evidence_catalog": ("证据目录", ["提交人与案号", "证据列表（序号、证据名称、证据来源、证明目的、页码）",
                                      "提交人签章及日期"]),
    "cross_exam": ("质证意见", ["对每一份证据的真实性、合法性、关联性的意见", "证明目的能否成立", "综合质证意见"]),
    "attorney_opinion": ("代理词", ["审判长、审判员称谓", "代理意见（分点论述争议焦点）", "结论与请求", "此致 ××人民法院",
                                    "代理人及日期"]),
    "trial_outline": ("庭审提纲", ["案件基本情况", "争议焦点", "举证与质证要点", "发问提纲", "辩论要点"]),
    "lawyer_letter": ("律师函", ["致：收函方", "委托事由", "事实", "法律分析", "要求与期限", "律师事务所、律师及日期"]),
    "legal_opinion": ("法律意见书", ["致：委托方", "背景与事实", "法律分析", "结论与建议", "声明与限制", "律师事务所、律师及日期"]),
}

ROLE_NAMES = {"plaintiff": "原告/申请人", "defendant": "被告/被申请人", "third_party": "第三人", "agent": "代理人",
              "legal_rep": "法定代表人", "guarantor": "保证人", "witness": "证人", "other": "其他"}

RECORD_COLUMNS = ("id", "case_id", "doc_kind", "title", "stance", "client_party", "opposing_party", "court_stage",
                  "strategy_note", "outline_json", "content_markdown", "table_rows_json", "lint_json", "status",
                  "model_id", "total_tokens", "version_no", "created_at", "updated_at")

EVIDENCE_BUDGET = 24000
MAX_LIST_LINES = 80
MAX_LINE_CHARS = 300
MAX_PARAMS_CHARS = 4000

SYSTEM_PROMPT = ("你是中国执业律师的文书起草助手。只依据提供的案件材料写作，不编造事实、证据、金额、日期或法条；"
                 "材料中没有的信息用【待补充：说明】标出。使用规范、克制的中文法律文书用语。")


class DeliverableError(Exception):
    """A request the engine refuses (unknown record, wrong case, bad answer)."""


def kind_name(doc_kind):
    if doc_kind not in DOC_KINDS:
        raise DeliverableError(f"unknown doc_kind {doc_kind!r}; expected one of {', '.join(DOC_KINDS)}")
    return DOC_KINDS[doc_kind][0]


def _json_column(text, fallback):
    if text is None:
        return fallback
    try:
        return json.loads(text)
    except ValueError:
        return fallback


def record_json(row):
    """A stored row as the application's DeliverableRecord object."""
    r = dict(zip(RECORD_COLUMNS, row))
    out = {k: r[k] for k in RECORD_COLUMNS[:9]}
    out["outline"] = _json_column(r["outline_json"], None)
    out["content_markdown"] = r["content_markdown"]
    out["table_rows"] = _json_column(r["table_rows_json"], None)
    out["lint"] = _json_column(r["lint_json"], [])
    out["status"] = r["status"]
    out["model_id"] = r["model_id"]
    out["total_tokens"] = r["total_tokens"] if isinstance(r["total_tokens"], int) else 0
    out["version_no"] = r["version_no"] if isinstance(r["version_no"], int) else 1
    out["created_at"], out["updated_at"] = r["created_at"], r["updated_at"]
    return out


def read_record(conn, deliverable_id):
    """The stored row (a tuple of RECORD_COLUMNS) or None."""
    try:
        return conn.execute(f"SELECT {', '.join(RECORD_COLUMNS)} FROM case_deliverables WHERE id = ?",
                            (deliverable_id,)).fetchone()
    except sqlite3.OperationalError as exc:  # a vault without the table has no deliverables
        if "no such table" in str(exc):
            return None
        raise


def record_of_case(conn, case_id, deliverable_id):
    """The row of a deliverable that belongs to the case; DeliverableError
    for an unknown identifier or another case's deliverable."""
    row = read_record(conn, deliverable_id)
    if row is None:
        raise DeliverableError(f"deliverable {deliverable_id!r} does not exist")
    if row[1] != case_id:
        raise DeliverableError(f"deliverable {deliverable_id!r} belongs to another case")
    return row


def insert_version(conn, source, content_markdown, model_id, total_tokens):
    """Adds the next version of the source row's case and kind with the
    model's text (status "draft", lint cleared) and answers it as a record."""
    src = dict(zip(RECORD_COLUMNS, source))
    new = new_id("dlv_", 12)
    with write_transaction(conn):
        (highest,) = conn.execute("SELECT COALESCE(MAX(version_no), 0) FROM case_deliverables "
                                  "WHERE case_id = ? AND doc_kind = ?", (src["case_id"], src["doc_kind"])).fetchone()
        conn.execute(
            "INSERT INTO case_deliverables (id, case_id, doc_kind, title, stance, client_party, opposing_party, "
            "court_stage, strategy_note, outline_json, content_markdown, table_rows_json, lint_json, status, "
            "model_id, total_tokens, version_no) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', 'draft', ?, ?, ?)",
            (new, src["case_id"], src["doc_kind"], src["title"], src["stance"], src["client_party"],
             src["opposing_party"], src["court_stage"], src["strategy_note"], src["outline_json"], content_markdown,
             src["table_rows_json"], model_id, int(total_tokens or 0), int(highest or 0) + 1))
    return record_json(read_record(conn, new))


def _line(text):
    text = " ".join(str(text or "").split())
    return text if len(text) <= MAX_LINE_CHARS else text[:MAX_LINE_CHARS] + "…"


def _parties(conn, case_id):
    lines = []
    for name, role, ours in conn.execute(
            "SELECT name, person_role, is_our_client FROM entities_persons WHERE case_id = ? "
            "AND COALESCE(person_role, '') <> 'excluded' ORDER BY is_our_client DESC, created_at, name LIMIT ?",
            (case_id, MAX_LIST_LINES)):
        role_text = ROLE_NAMES.get(role or "", role or "角色未定")
        lines.append(f"- {_line(name)}（{role_text}{'，我方委托人' if ours == 1 else ''}）")
    return lines


def _timeline(conn, case_id):
    return [f"- {_line(raw or sort or '日期不详')} {_line(title)}：{_line(summary)}"
            for raw, sort, title, summary in conn.execute(
                "SELECT event_date_raw, event_date_sort, event_title, event_summary FROM entities_events "
                "WHERE case_id = ? ORDER BY event_date_sort IS NULL, event_date_sort, rowid LIMIT ?",
                (case_id, MAX_LIST_LINES))]


def _amounts(conn, case_id):
    lines = []
    for date, payer, payee, cents, currency, summary in conn.execute(
            "SELECT trans_date, payer_name, payee_name, amount_cents, currency, summary FROM entities_finance "
            "WHERE case_id = ? ORDER BY trans_date IS NULL, trans_date, rowid LIMIT ?", (case_id, MAX_LIST_LINES)):
        amount = f"{cents / 100:,.2f} {currency or 'CNY'}" if isinstance(cents, int) else "金额不详"
        parties = f"{_line(payer)} → {_line(payee)}" if payer or payee else ""
        lines.append(f"- {_line(date or '日期不详')} {parties} {amount} {_line(summary)}".replace("  ", " "))
    return lines


def _evidence(conn, case_id, budget):
    docs = conn.execute("SELECT id, doc_title FROM documents WHERE case_id = ? ORDER BY created_at, id",
                        (case_id,)).fetchall()
    parts, left = [], budget
    for index, (doc_id, title) in enumerate(docs):
        share = max(800, left // max(1, len(docs) - index))
        text = ""
        for (content,) in conn.execute(
                "SELECT b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id WHERE b.doc_id = ? "
                "ORDER BY p.seq_page_num, b.block_index, b.rowid", (doc_id,)):
            text += " ".join(str(content or "").split()) + "\n"
            if len(text) >= share:
                break
        text = text.strip()[:min(share, left)]
        if text:
            parts.append(f"【{_line(title) or '未命名材料'}】\n{text}")
            left -= len(text)
        if left <= 0:
            break
    return parts


def case_brief(conn, case_id):
    """The case as the prompt tells it (module docstring)."""
    row = conn.execute("SELECT name, case_number FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise DeliverableError(f"case {case_id!r} does not exist")
    name, number = row
    sections = [f"案件：{_line(name)}" + (f"（案号：{_line(number)}）" if number else "")]
    for title, lines in (("当事人", _parties(conn, case_id)), ("时间线", _timeline(conn, case_id)),
                         ("涉案金额", _amounts(conn, case_id))):
        sections.append(f"{title}：\n" + ("\n".join(lines) if lines else "（无记录）"))
    evidence = _evidence(conn, case_id, EVIDENCE_BUDGET)
    sections.append("证据摘录：\n" + ("\n\n".join(evidence) if evidence else "（无）"))
    return "\n\n".join(sections)


def lawyer_line(profile):
    p = profile if isinstance(profile, dict) else {}
    firm, name = str(p.get("law_firm_cn") or "").strip(), str(p.get("lawyer_name") or "").strip()
    if not firm and not name:
        return "承办律师：【待补充】"
    return f"承办律师：{firm} {name}{'（' + str(p.get('lawyer_title')).strip() + '）' if p.get('lawyer_title') else ''}".strip()


def template_text(doc_kind):
    name, sections = DOC_KINDS[doc_kind][0], DOC_KINDS[doc_kind][1]
    return f"文书种类：{name}（{doc_kind}）\n文书结构（依次包含）：\n" + "\n".join(
        f"{i}. {s}" for i, s in enumerate(sections, 1))


def params_text(params):
    if params is None or params == {} or params == "":
        return ""
    text = params if isinstance(params, str) else json.dumps(params, ensure_ascii=False)
    return "律师的起草要求：" + text[:MAX_PARAMS_CHARS]


def record_text(row):
    """The stored deliverable's own settings, as the prompt tells them."""
    r = dict(zip(RECORD_COLUMNS, row))
    lines = [f"文书标题：{r['title']}", f"我方立场：{r['stance']}", f"审理阶段：{r['court_stage']}"]
    for key, label in (("client_party", "委托方"), ("opposing_party", "对方当事人"), ("strategy_note", "策略要点")):
        if r[key]:
            lines.append(f"{label}：{_line(r[key])}")
    if r["outline_json"]:
        lines.append("已确定的大纲：" + r["outline_json"][:MAX_PARAMS_CHARS])
    return "\n".join(lines)


def messages(*parts):
    """The chat messages: the system prompt and one user message of parts."""
    return [{"role": "system", "content": SYSTEM_PROMPT},
            {"role": "user", "content": "\n\n".join(p for p in parts if p)}]


OUTLINE_ASK = ('只输出一个 JSON 对象，不要输出任何其他文字，格式：{"title": "文书标题", "sections": '
               '[{"heading": "部分标题", "points": ["要点", "..."]}]}。')
DRAFT_ASK = "请按上述结构写出完整的文书正文，使用 Markdown：一级标题为文书名称，各部分用二级标题或中文编号。只输出文书本身。"
REVISE_ASK = "请按修改要求修订下面的文书，未要求修改的部分保持原样，输出修订后的完整文书（Markdown），只输出文书本身。"

def parse_outline(text):
    """The outline object of a model's answer; DeliverableError when it is
    not one JSON object with a non-empty ``sections`` list of
    {heading: text, points: [text]}."""
    value = json_in_answer(text, dict)
    if not isinstance(value, dict):
        raise DeliverableError("the model did not answer the outline as a JSON object")
    sections = value.get("sections")
    if not isinstance(sections, list) or not sections:
        raise DeliverableError("the model's outline has no sections")
    clean = []
    for s in sections:
        heading = s.get("heading") if isinstance(s, dict) else None
        points = s.get("points", []) if isinstance(s, dict) else None
        if not isinstance(heading, str) or not heading.strip() or not isinstance(points, list) \
                or not all(isinstance(p, str) for p in points):
            raise DeliverableError("the model's outline has a section without a heading or with points that are not texts")
        clean.append({"heading": heading.strip(), "points": [p.strip() for p in points if p.strip()]})
    title = value.get("title")
    return {"title": title.strip() if isinstance(title, str) else "", "sections": clean}
