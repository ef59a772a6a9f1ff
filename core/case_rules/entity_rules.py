"""The rules that read dates, amounts, parties and seals out of a
document's text blocks (``read_document``); ``core.case_rules.rules_extract`` runs
them over a case and writes what they find.

- Dates -> ``entities_events`` (identifiers ``evr_``): "2023年5月6日",
  "2023-05-06", "2023/5/6", "2023.05.06" (precision "day") and "2023年5月"
  (precision "month"), valid calendar dates from 1900 to 2100.
  ``event_date_sort`` is YYYY-MM-DD or YYYY-MM; the title is the sentence
  around the date (at most 60 characters), the summary the sentence (at
  most 200); type "fact". One event per date and sentence of a document.
- Amounts -> ``entities_finance`` (identifiers ``finr_``): "12,345.67元",
  "3万元", "人民币5000元", "¥800", "RMB 1,000", "USD 20", "$20"; stored in
  cents with the currency (CNY or USD), the first date of the same block as
  ``trans_date`` and the sentence as ``summary``.
- Parties -> ``entities_persons``: a name after a role label and a colon
  at the start of a line or sentence ("原告：张三", "被告: 某某有限公司",
  "甲方：…", "Plaintiff: …"). Labels map to the roles plaintiff,
  defendant, third_party, agent, legal_rep, guarantor, witness or other.
  A name is 2 to 40 characters up to the next punctuation or line end.
  A name already present (by its white-space-collapsed key) is not added
  again; an empty, unlocked role is filled in; a name the lawyer excluded
  is never added (``core.case_rules.party_scope``).
- Seals -> ``entities_stamps`` (identifiers ``stpr_``, ``find_seals``): an
  organisation name (2 to 40 characters ending in 公司, 事务所, 委员会, 法院,
  银行, 中心, 合作社, 学校, 医院 or 局) followed on the same line by a seal
  mark: （盖章）, （公章）, （章）, （印）, （签章） or 盖章; or "印章：NAME" /
  "公章：NAME". One row per name and block.

Identifiers are digests of the case, the document or block and what was
found, so the same text gives the same rows.
"""

import re

from core.basics.sha import sha256
from core.case_rules.names import name_key


class LazyRule:
    """A pattern compiled when a text first needs it: only a text holding
    one of ``needs`` can match, and compiling the rarer rules costs an
    extraction (an engine start after every imported file) more than
    reading a short text."""

    def __init__(self, pattern, needs):
        self.pattern, self.needs, self._compiled = pattern, needs, None

    def finditer(self, text):
        if not any(n in text for n in self.needs):
            return iter(())
        if self._compiled is None:
            self._compiled = re.compile(self.pattern)
        return self._compiled.finditer(text)


DATE_DAY = re.compile(r"(?<!\d)((?:19|20)\d{2})\s*(?:年\s*(\d{1,2})\s*月\s*(\d{1,2})\s*[日号]|[-/.](\d{1,2})[-/.](\d{1,2})(?!\d))")
DATE_MONTH = re.compile(r"(?<!\d)((?:19|20)\d{2})\s*年\s*(\d{1,2})\s*月(?!\s*\d{1,2}\s*[日号])")
AMOUNT_CN = re.compile(r"(?:人民币|¥|￥)?\s*(\d{1,3}(?:,\d{3})+|\d+)(\.\d{1,2})?\s*(万)?\s*元")
AMOUNT_PREFIX = LazyRule(r"(RMB|CNY|USD|\$|¥|￥)\s*(\d{1,3}(?:,\d{3})+|\d+)(\.\d{1,2})?(?!\s*(?:万\s*)?元)",
                         ("RMB", "CNY", "USD", "$", "¥", "￥"))
ROLE_LABELS = [
    ("被上诉人", "defendant"), ("上诉人", "plaintiff"), ("被申请人", "defendant"), ("申请人", "plaintiff"),
    ("原告", "plaintiff"), ("被告", "defendant"), ("第三人", "third_party"),
    ("委托诉讼代理人", "agent"), ("委托代理人", "agent"), ("法定代表人", "legal_rep"),
    ("担保人", "guarantor"), ("保证人", "guarantor"), ("证人", "witness"), ("甲方", "other"), ("乙方", "other"),
    ("Plaintiff", "plaintiff"), ("Claimant", "plaintiff"), ("Defendant", "defendant"), ("Respondent", "defendant"),
    ("Witness", "witness"), ("Guarantor", "guarantor"),
]
PARTY = LazyRule(
    r"(?:^|[\n。；;])\s*(" + "|".join(re.escape(label) for label, _ in ROLE_LABELS) +
    r")(?:（[^）\n]{0,12}）)?\s*[：:]\s*([^，,。；;：:\n（(]{2,40})", ("：", ":"))
ROLE_OF = dict(ROLE_LABELS)
SENTENCE_END = "。；;！!？?\n"
ORG_END = "(?:有限责任公司|股份有限公司|有限公司|公司|事务所|委员会|法院|银行|中心|合作社|学校|医院|局)"
SEAL_AFTER = LazyRule(r"([^\s，,。；;：:（()）]{1,36}" + ORG_END + r")\s*(?:[（(](?:盖章|公章|章|印|签章)[）)]|盖章)",
                      ("章", "印"))
SEAL_BEFORE = LazyRule(r"(?:印章|公章)\s*[：:]\s*([^\s，,。；;：:（()）]{1,36}" + ORG_END + ")", ("章",))


def sentence_around(text, start, end):
    left = max((text.rfind(ch, 0, start) for ch in SENTENCE_END), default=-1) + 1
    right = min((i for i in (text.find(ch, end) for ch in SENTENCE_END) if i != -1), default=len(text))
    return " ".join(text[left:right + 1].split())


# Days of each month in a common year (datetime is not imported for this:
# it costs every extraction a sixth of a start).
_MONTH_DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


def valid_date(year, month, day=1):
    """Whether the date exists (the years datetime takes: 1 to 9999)."""
    if not (1 <= year <= 9999 and 1 <= month <= 12 and day >= 1):
        return False
    leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
    return day <= (29 if month == 2 and leap else _MONTH_DAYS[month - 1])


def find_dates(text):
    """[(start, end, raw, sort_key, precision)] in text order."""
    found = []
    for m in DATE_DAY.finditer(text):
        year = int(m.group(1))
        month, day = (int(m.group(2)), int(m.group(3))) if m.group(2) else (int(m.group(4)), int(m.group(5)))
        if valid_date(year, month, day):
            found.append((m.start(), m.end(), m.group(0), f"{year:04d}-{month:02d}-{day:02d}", "day"))
    for m in DATE_MONTH.finditer(text):
        year, month = int(m.group(1)), int(m.group(2))
        if valid_date(year, month) and not any(s <= m.start() < e for s, e, *_ in found):
            found.append((m.start(), m.end(), m.group(0), f"{year:04d}-{month:02d}", "month"))
    return sorted(found)


def to_cents(number, decimals, ten_thousands=False):
    value = int(number.replace(",", "")) * 100 + (int((decimals or ".0")[1:].ljust(2, "0")) if decimals else 0)
    return value * 10000 if ten_thousands else value


def find_amounts(text):
    """[(start, end, cents, currency)] in text order."""
    found = []
    for m in AMOUNT_CN.finditer(text):
        found.append((m.start(), m.end(), to_cents(m.group(1), m.group(2), bool(m.group(3))), "CNY"))
    for m in AMOUNT_PREFIX.finditer(text):
        currency = "USD" if m.group(1) in ("USD", "$") else "CNY"
        if not any(s <= m.start() < e for s, e, *_ in found):
            found.append((m.start(), m.end(), to_cents(m.group(2), m.group(3)), currency))
    return sorted(found)


def find_parties(text):
    """[(name, role)] in text order."""
    out = []
    for m in PARTY.finditer(text):
        name = " ".join(m.group(2).split()).strip("“”\"'《》")
        if 2 <= len(name) <= 40:
            out.append((name, ROLE_OF[m.group(1)]))
    return out


def find_seals(text):
    """The seal names of a block's text, each once, in text order."""
    found = []
    for pattern in (SEAL_AFTER, SEAL_BEFORE):
        for m in pattern.finditer(text):
            name = m.group(1).strip()
            if 2 <= len(name) <= 40 and name not in found:
                found.append(name)
    return found


def stable_id(prefix, *parts):
    return prefix + sha256("\x1f".join(str(p) for p in parts).encode("utf-8")).hexdigest()[:20]


def document_parties(blocks):
    """[key, name, role] of the first naming of each party in ``blocks``
    ((block_id, doc_id, page_id, text) in reading order)."""
    first = {}
    for _block, _doc, _page, text in blocks:
        for name, role in find_parties(text or ""):
            key = name_key(name)
            if key and key not in first:
                first[key] = [key, name, role]
    return list(first.values())


def read_document(case_id, blocks):
    """What the rules find in one document's ``blocks`` ((block_id, doc_id,
    page_id, text) in reading order): a dict with its ``rows`` by table, in
    the column order of ``ROW_COLUMNS`` (one row per identifier, the first
    found), its ``parties`` as ``document_parties`` gives them and the count
    of ``blocks`` with text."""
    events, finance, seals, read = {}, [], [], 0
    for block_id, doc_id, page_id, text in blocks:
        if not text:
            continue
        read += 1
        for name in find_seals(text):
            seals.append((stable_id("stpr_", case_id, block_id, name), case_id, doc_id, block_id, name,
                          "official_seal"))
        dates = find_dates(text)
        for start, end, raw, sort_key, precision in dates:
            sentence = sentence_around(text, start, end)
            row_id = stable_id("evr_", case_id, doc_id, sort_key, sentence)
            events.setdefault(row_id, (row_id, case_id, doc_id, page_id, block_id, raw, sort_key, precision,
                                       sentence[:60], sentence[:200], "fact"))
        for start, end, cents, currency in find_amounts(text):
            finance.append((stable_id("finr_", case_id, block_id, start), case_id, doc_id, block_id,
                            dates[0][3] if dates else None, cents, currency, sentence_around(text, start, end)[:200]))
    rows = {"entities_events": list(events.values()), "entities_finance": finance, "entities_stamps": seals}
    return {"rows": rows, "parties": document_parties(blocks), "blocks": read}


# The columns of the rows ``read_document`` gives, by table.
ROW_COLUMNS = {
    "entities_events": ("id", "case_id", "doc_id", "page_id", "block_id", "event_date_raw", "event_date_sort",
                        "date_precision", "event_title", "event_summary", "event_type"),
    "entities_finance": ("id", "case_id", "doc_id", "block_id", "trans_date", "amount_cents", "currency", "summary"),
    "entities_stamps": ("id", "case_id", "doc_id", "block_id", "entity_name", "stamp_type"),
}
