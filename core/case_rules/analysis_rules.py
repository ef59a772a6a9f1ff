"""Rule checks of a case: anomalies among amounts, dates and parties. Rules
only, no model; each rule is stated here.

Anomalies (``find_anomalies``, written by ``analyze --mode rules``):
- amount_mismatch (medium): two documents give different amounts for the
  same date (the first date of the amount's block, ``entities_finance``).
- date_conflict (low): two documents give different day dates to the same
  act, an act being a sentence holding 签订, 签署, 借款, 还款, 交付 or 付款.
- party_or_stamp_mismatch (high): a seal whose organisation is not among
  the case's persons (by white-space-collapsed name; excluded names count
  as absent).
"""

from core.case_rules.anomalies import anomaly_id, block_refs
from core.case_rules.entity_rules import find_dates, sentence_around
from core.case_rules.names import name_key

ACTS = ("签订", "签署", "借款", "还款", "交付", "付款")


def _amount_mismatches(conn, case_id):
    by_date = {}
    for block_id, doc_id, date, cents, currency in conn.execute(
            "SELECT block_id, doc_id, trans_date, amount_cents, COALESCE(currency, 'CNY') FROM entities_finance "
            "WHERE case_id = ? AND trans_date IS NOT NULL AND amount_cents IS NOT NULL ORDER BY id", (case_id,)):
        by_date.setdefault((date, currency), []).append((doc_id, cents, block_id))
    out = []
    for (date, currency), rows in sorted(by_date.items()):
        amounts = {}
        for doc_id, cents, block_id in rows:
            amounts.setdefault(cents, (doc_id, block_id))
        docs = {doc for doc, _c, _b in rows}
        if len(amounts) < 2 or len(docs) < 2:
            continue
        picks = sorted(amounts.items())[:4]
        shown = "、".join(f"{c / 100:,.2f}" for c, _ in picks)
        out.append({"id": anomaly_id(case_id, "rules", "amount", date, currency),
                    "anomaly_type": "amount_mismatch", "severity": "medium",
                    "title": f"{date} 的金额不一致",
                    "description": f"不同材料对 {date} 记载的金额不同（{currency} {shown}），请核对。",
                    "evidence_refs": block_refs(conn, [b for _c, (_d, b) in picks])})
    return out


def _date_conflicts(blocks, case_id, conn):
    by_act = {}
    for block_id, doc_id, text in blocks:
        for start, end, _raw, sort_key, precision in find_dates(text):
            if precision != "day":
                continue
            sentence = sentence_around(text, start, end)
            for act in ACTS:
                if act in sentence:
                    by_act.setdefault(act, {}).setdefault(sort_key, (doc_id, block_id))
    out = []
    for act, dates in sorted(by_act.items()):
        docs = {doc for doc, _b in dates.values()}
        if len(dates) < 2 or len(docs) < 2:
            continue
        picks = sorted(dates.items())[:4]
        out.append({"id": anomaly_id(case_id, "rules", "date", act),
                    "anomaly_type": "date_conflict", "severity": "low",
                    "title": f"“{act}”日期不一致",
                    "description": f"不同材料记载的“{act}”日期不同（{'、'.join(d for d, _ in picks)}），请核对。",
                    "evidence_refs": block_refs(conn, [b for _d, (_doc, b) in picks])})
    return out


def _stamp_mismatches(conn, case_id):
    persons = {name_key(n) for n, role in conn.execute(
        "SELECT name, person_role FROM entities_persons WHERE case_id = ?", (case_id,)) if role != "excluded"}
    out, seen = [], set()
    for name, block_id in conn.execute("SELECT entity_name, block_id FROM entities_stamps WHERE case_id = ? "
                                       "AND entity_name IS NOT NULL ORDER BY id", (case_id,)):
        key = name_key(name)
        if not key or key in persons or key in seen:
            continue
        seen.add(key)
        out.append({"id": anomaly_id(case_id, "rules", "stamp", key),
                    "anomaly_type": "party_or_stamp_mismatch", "severity": "high",
                    "title": f"印章“{key}”不是本案当事人",
                    "description": f"材料上加盖了“{key}”的印章，但该单位不在本案当事人之列，请核对签章主体。",
                    "evidence_refs": block_refs(conn, [block_id] if block_id else [])})
    return out


def find_anomalies(conn, case_id, blocks, progress):
    """The rule anomalies of a case; ``blocks`` are (id, doc_id, text)."""
    found = []
    for step, rule in enumerate((lambda: _amount_mismatches(conn, case_id),
                                 lambda: _date_conflicts(blocks, case_id, conn),
                                 lambda: _stamp_mismatches(conn, case_id)), start=1):
        found.extend(rule())
        progress({"message": f"规则体检 {step}/3", "done": step, "total": 3})
    return found
