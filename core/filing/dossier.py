"""Reading a case's documents for organization: pages in order with their
text, the kind of a document by keywords, and evidence catalogs
(证据目录 / 证据清单) with their numbered rows.

Shared by the dossier sub-commands (``organize-*``) and the semantic plans.
"""

import re

# (doc_type, title, keywords): the first kind whose keyword occurs in a
# document's title or opening text. Order matters: specific before general.
KINDS = (
    ("catalog", "证据目录", ("证据目录", "证据清单")),
    ("complaint", "起诉状", ("起诉状", "起诉书")),
    ("defense", "答辩状", ("答辩状",)),
    ("appeal", "上诉状", ("上诉状",)),
    ("judgment", "判决书", ("判决书",)),
    ("ruling", "裁定书", ("裁定书",)),
    ("mediation", "调解书", ("调解书",)),
    ("summons", "传票", ("传票",)),
    ("notice", "通知书", ("通知书", "受理通知")),
    ("power_of_attorney", "授权委托书", ("授权委托书", "委托书")),
    ("identity", "身份证明", ("身份证", "营业执照", "法定代表人身份证明")),
    ("iou", "借条", ("借条", "借据", "欠条")),
    ("contract", "合同", ("合同", "协议")),
    ("bank_record", "银行流水", ("转账", "流水", "交易明细", "回单")),
    ("receipt", "收据", ("收据", "发票")),
    ("chat_record", "聊天记录", ("聊天记录", "微信", "短信")),
    ("testimony", "证人证言", ("证人证言", "证言", "询问笔录")),
    ("appraisal", "鉴定意见", ("鉴定意见", "鉴定报告")),
)
OTHER = ("other", "其他材料")

# The opening text that decides a document's kind.
HEAD_CHARS = 400

CATALOG_MARKS = ("证据目录", "证据清单")
# A numbered row: "1." "1、" "(1)" "证据1" "证据一" "一、", then the name.
_ROW = re.compile(r"^\s*(?:证据\s*)?[（(]?\s*([0-9]{1,3}|[一二三四五六七八九十]{1,3})\s*[)）]?\s*[.、．:：\s]\s*(\S.*)$")
# A page reference inside a row: "第3页", "第2-3页", "P5", "页码：4-6".
_PAGES = re.compile(r"(?:第\s*([0-9]+)\s*(?:[-至~—]\s*([0-9]+))?\s*页|[Pp]\.?\s*([0-9]+)(?:\s*[-~]\s*([0-9]+))?)")
_CN_DIGITS = {"一": 1, "二": 2, "三": 3, "四": 4, "五": 5, "六": 6, "七": 7, "八": 8, "九": 9, "十": 10}


def case_exists(conn, case_id):
    return conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is not None


def require_case(conn, case_id):
    if not case_exists(conn, case_id):
        raise LookupError(f"case not found: {case_id}")


def load_documents(conn, case_id, doc_ids=None):
    """The case's documents in order (created_at, id), each a dict with
    id, title, doc_type, created_at, raw_file_id, submitting_party,
    pinned_folder_key and ``pages``: [{id, seq,
    text}] in page order; ``text`` is the document's whole text (pages first,
    then blocks without a page). ``doc_ids`` (a list) limits the documents;
    ids of other cases are left out."""
    rows = conn.execute(
        "SELECT id, doc_title, COALESCE(doc_type, ''), created_at, raw_file_id, submitting_party, pinned_folder_key "
        "FROM documents WHERE case_id = ? ORDER BY created_at, id", (case_id,)).fetchall()
    wanted = set(doc_ids) if isinstance(doc_ids, list) else None
    docs = []
    for doc_id, title, doc_type, created_at, raw_file_id, party, pinned in rows:
        if wanted is not None and doc_id not in wanted:
            continue
        pages = []
        for page_id, seq in conn.execute(
                "SELECT id, seq_page_num FROM pages WHERE case_id = ? AND doc_id = ? ORDER BY seq_page_num, id",
                (case_id, doc_id)):
            text = "\n".join(t for (t,) in conn.execute(
                "SELECT content_text FROM blocks WHERE page_id = ? ORDER BY block_index", (page_id,)))
            pages.append({"id": page_id, "seq": seq, "text": text})
        loose = "\n".join(t for (t,) in conn.execute(
            "SELECT content_text FROM blocks WHERE case_id = ? AND doc_id = ? AND page_id IS NULL "
            "ORDER BY block_index", (case_id, doc_id)))
        text = "\n".join([p["text"] for p in pages] + ([loose] if loose else []))
        docs.append({"id": doc_id, "title": title or "", "doc_type": doc_type, "created_at": created_at,
                     "raw_file_id": raw_file_id, "submitting_party": party or "", "pinned_folder_key": pinned or "",
                     "pages": pages, "text": text})
    return docs


def kind_of(title, text):
    """(doc_type, kind title) by the first keyword found in the title, then
    in the opening text."""
    for source in (title or "", (text or "")[:HEAD_CHARS]):
        for kind, name, words in KINDS:
            if any(w in source for w in words):
                return kind, name
    return OTHER


def _number(token):
    if token.isdigit():
        return int(token)
    if token in _CN_DIGITS:
        return _CN_DIGITS[token]
    if len(token) == 2 and token[0] == "十":
        return 10 + _CN_DIGITS.get(token[1], 0)
    if len(token) >= 2 and token[-1] == "十":
        return _CN_DIGITS.get(token[0], 0) * 10
    if len(token) == 3 and token[1] == "十":
        return _CN_DIGITS.get(token[0], 0) * 10 + _CN_DIGITS.get(token[2], 0)
    return None


def catalog_rows(text):
    """The numbered rows of a catalog text: [{no, title, pages}] where
    ``pages`` is [first, last] or None. Rows count only after the catalog
    mark; a row whose number does not follow the one before ends nothing
    but is skipped (a date or an amount is no row)."""
    at = min((text.find(m) for m in CATALOG_MARKS if m in text), default=-1)
    if at < 0:
        return []
    rows, expected = [], 1
    for line in text[at:].splitlines():
        m = _ROW.match(line)
        if not m:
            continue
        no = _number(m.group(1))
        if no != expected:
            continue
        rest = m.group(2).strip()
        pages = None
        pm = _PAGES.search(rest)
        if pm:
            first = int(pm.group(1) or pm.group(3))
            last = int(pm.group(2) or pm.group(4) or first)
            pages = [first, max(first, last)]
            rest = (rest[:pm.start()] + rest[pm.end():]).strip(" ，,;；|")
        name = re.split(r"\s{2,}|[|｜\t]", rest)[0].strip(" ，,;；")
        rows.append({"no": str(no), "title": name, "pages": pages})
        expected += 1
    return rows


def detect_catalogs(docs):
    """The catalogs among ``docs``: each a document whose title or opening
    text carries a catalog mark and whose text holds numbered rows."""
    found = []
    for doc in docs:
        head = doc["title"] + "\n" + doc["text"][:HEAD_CHARS]
        if not any(m in head for m in CATALOG_MARKS):
            continue
        rows = catalog_rows(doc["text"])
        if not rows:
            continue
        found.append({"doc_id": doc["id"], "title": doc["title"] or "证据目录",
                      "page_ids": [p["id"] for p in doc["pages"]], "entries": rows})
    return found
