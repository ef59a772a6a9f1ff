"""The content of a case report: its title and its sections.

``build_report(conn, case_id, kind)`` answers ``(title, sections)``, each
section ``(heading, header, rows)``; the writers of ``core.commands.export``
lay them out as DOCX, Markdown or CSV. A section counts as one section and
each of its rows as one row, whatever the format.

Kinds and their sections:
- "evidence_catalog": 证据目录, the documents in import order;
- "timeline": 事实时间线, the events by date;
- "finance": 资金往来, the finance rows by date;
- "anomalies": 异常与矛盾, the anomalies by severity;
- "pending": 待核事项, the pending verifications still open;
- "persons_stamps": 涉案主体 and 印章, the persons and the seals;
- "dossier": 案件概况 (the case's fields) followed by all of the above.

Numbers that are amounts are ``Number`` texts, so that a CSV writer can
tell them from text typed by someone.
"""

KINDS = ("dossier", "evidence_catalog", "timeline", "finance", "anomalies", "pending", "persons_stamps")
TITLES = {
    "dossier": "案件综合报告", "evidence_catalog": "证据目录", "timeline": "事实时间线", "finance": "资金往来",
    "anomalies": "异常与矛盾", "pending": "待核事项", "persons_stamps": "涉案主体与印章",
}
SEVERITY = {"high": "高", "medium": "中", "low": "低"}


class Number(str):
    """A number written as text (an amount, a count)."""


def _s(value):
    return "" if value is None else str(value)


def _amount(cents):
    if cents is None:
        return ""
    sign = "-" if cents < 0 else ""
    return Number(f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}")


def _evidence(conn, case_id):
    rows = conn.execute(
        "SELECT doc_title, doc_type, page_start, page_end, submitting_party, evidence_no, proof_purpose, "
        "entity_scope_status FROM documents WHERE case_id = ? ORDER BY created_at, rowid", (case_id,)).fetchall()
    out = []
    for i, (title, kind, start, end, party, number, purpose, scope) in enumerate(rows, 1):
        pages = f"{start}-{end}" if start is not None and end is not None and end != start else _s(start)
        out.append([Number(str(i)), _s(title), _s(kind), pages, _s(party), _s(number), _s(purpose), _s(scope)])
    return ("证据目录", ["序号", "证据名称", "类型", "页码", "提交方", "证据编号", "证明目的", "主体准入"], out)


def _timeline(conn, case_id):
    rows = conn.execute(
        "SELECT e.event_date_sort, e.event_date_raw, e.event_title, e.event_summary, e.event_type, d.doc_title "
        "FROM entities_events e LEFT JOIN documents d ON d.id = e.doc_id WHERE e.case_id = ? "
        "ORDER BY e.event_date_sort IS NULL, e.event_date_sort, e.rowid", (case_id,)).fetchall()
    return ("事实时间线", ["日期", "原文日期", "事件", "摘要", "类型", "来源文件"], [[_s(v) for v in r] for r in rows])


def _finance(conn, case_id):
    rows = conn.execute(
        "SELECT f.trans_date, f.payer_name, f.payee_name, f.amount_cents, f.currency, f.summary, d.doc_title "
        "FROM entities_finance f LEFT JOIN documents d ON d.id = f.doc_id WHERE f.case_id = ? "
        "ORDER BY f.trans_date IS NULL, f.trans_date, f.rowid", (case_id,)).fetchall()
    return ("资金往来", ["日期", "付款方", "收款方", "金额", "币种", "摘要", "来源文件"],
            [[_s(d), _s(a), _s(b), _amount(c), _s(cur), _s(s), _s(t)] for d, a, b, c, cur, s, t in rows])


def _anomalies(conn, case_id):
    rows = conn.execute(
        "SELECT anomaly_type, severity, title, description, status, lawyer_note FROM case_anomalies "
        "WHERE case_id = ? ORDER BY CASE severity WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, "
        "created_at, id", (case_id,)).fetchall()
    return ("异常与矛盾", ["类型", "严重程度", "标题", "说明", "状态", "律师备注"],
            [[_s(t), SEVERITY.get(sev, _s(sev)), _s(ti), _s(d), _s(st), _s(n)] for t, sev, ti, d, st, n in rows])


def _pending(conn, case_id):
    rows = conn.execute(
        "SELECT p.item_category, p.prompt_message, p.status, p.lawyer_note, d.doc_title FROM pending_verifications p "
        "LEFT JOIN documents d ON d.id = p.doc_id WHERE p.case_id = ? AND p.status = 'pending' "
        "ORDER BY p.created_at, p.id", (case_id,)).fetchall()
    return ("待核事项", ["类别", "提示", "状态", "律师备注", "来源文件"], [[_s(v) for v in r] for r in rows])


def _persons(conn, case_id):
    rows = conn.execute(
        "SELECT name, person_role, id_card_or_code, contact_info, COALESCE(is_our_client, 0) FROM entities_persons "
        "WHERE case_id = ? AND COALESCE(person_role, '') != 'excluded' ORDER BY created_at, id", (case_id,)).fetchall()
    return ("涉案主体", ["名称", "角色", "证件号码", "联系方式", "我方当事人"],
            [[_s(n), _s(r), _s(c), _s(i), "是" if cl else ""] for n, r, c, i, cl in rows])


def _stamps(conn, case_id):
    rows = conn.execute(
        "SELECT s.entity_name, s.stamp_type, s.color, s.overlapping_text, d.doc_title FROM entities_stamps s "
        "LEFT JOIN documents d ON d.id = s.doc_id WHERE s.case_id = ? ORDER BY s.rowid", (case_id,)).fetchall()
    return ("印章", ["印章名称", "类型", "颜色", "压盖文字", "来源文件"], [[_s(v) for v in r] for r in rows])


def _overview(conn, case_id):
    row = conn.execute("SELECT name, case_number, practice_area, trial_stage, client_side FROM cases WHERE id = ?",
                       (case_id,)).fetchone()
    labels = ("案件名称", "案号", "业务领域", "审级", "委托方立场")
    return ("案件概况", ["项目", "内容"], [[label, _s(v)] for label, v in zip(labels, row)])


SECTIONS = {
    "evidence_catalog": (_evidence,), "timeline": (_timeline,), "finance": (_finance,), "anomalies": (_anomalies,),
    "pending": (_pending,), "persons_stamps": (_persons, _stamps),
    "dossier": (_overview, _persons, _evidence, _timeline, _finance, _anomalies, _pending, _stamps),
}


def build_report(conn, case_id, kind):
    """(title, sections); ValueError for an unknown kind, LookupError for an
    unknown case."""
    if kind not in SECTIONS:
        raise ValueError(f"export: unknown report kind {kind!r}; one of {', '.join(KINDS)}")
    name = conn.execute("SELECT name FROM cases WHERE id = ?", (case_id,)).fetchone()
    if name is None:
        raise LookupError(f"case not found: {case_id}")
    return f"{name[0]} {TITLES[kind]}", [section(conn, case_id) for section in SECTIONS[kind]]
