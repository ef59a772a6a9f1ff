"""The case profile (案件档案要素): rules over a case's blocks and entities.

``build_profile(conn, case_id)`` answers

    {"case_id", "profile": {...}, "readiness": {...}, "graph": {...}, "is_stale"}

profile, each from the blocks of documents that are not "excluded":
- ``practice_area``: the case's stored practice area;
- ``practice_area_inferred``: the area whose marker words the blocks hold
  most often ("criminal": 公诉/被告人/刑事/起诉书, "administrative":
  行政/复议/行政机关, "civil": 民事/原告/合同/借款/纠纷, "non_litigation":
  尽职调查/法律意见书/股权转让); null when none occurs;
- ``cause_of_action``: the text after "案由：", else the first phrase that
  ends in "纠纷" (at most 30 characters); null when none;
- ``court_name``: the court ("…人民法院", "…仲裁委员会") named most often;
- ``judges``: [{name, role}] after the labels 审判长, 审判员, 人民陪审员,
  法官助理 and 书记员, each name once;
- ``trial_system``: "普通程序", "简易程序" or "小额诉讼程序", the first
  named; null when none;
- ``locations``: [{category, text}]: "court" for each court named,
  "address" for the text after 住所地/住址/地址 (each text once, at most 20);
- ``agent_firms``: {firm name ("…律师事务所"): {"mentions": n}};
- ``domain_fields``: {"finance_total_cents", "finance_rows", "event_count",
  "earliest_event", "latest_event"} from the timeline and finance rows.

readiness: the counts of documents, blocks, persons, events and finance
rows, ``missing`` (the profile keys still empty) and ``score`` (the share
of the six text keys found, 0 to 100).

graph and is_stale: the stored case graph (``core.case_rules.case_graph_store``);
``is_stale`` is true when a graph is stored and the fingerprint of the
case's data moved since.
"""

import re
from collections import Counter

from core.case_rules import case_graph_store
from core.case_rules.names import name_key

AREA_MARKERS = {
    "criminal": ("公诉", "被告人", "刑事", "起诉书"),
    "administrative": ("行政机关", "行政", "复议"),
    "civil": ("民事", "原告", "合同", "借款", "纠纷"),
    "non_litigation": ("尽职调查", "法律意见书", "股权转让"),
}
CAUSE_LABELLED = re.compile(r"案由\s*[：:]\s*([^，,。；;\n]{2,30})")
CAUSE_DISPUTE = re.compile(r"([\u4e00-\u9fa5]{2,28}纠纷)")
COURT = re.compile(r"([\u4e00-\u9fa5]{2,30}?(?:人民法院|仲裁委员会))")
JUDGE = re.compile(r"(审判长|审判员|人民陪审员|法官助理|书记员)\s*[：:]?\s*([\u4e00-\u9fa5]{2,4})(?![\u4e00-\u9fa5])")
TRIAL_SYSTEMS = ("小额诉讼程序", "简易程序", "普通程序")
ADDRESS = re.compile(r"(?:住所地|住址|地址)\s*[：:]\s*([^，,。；;\n]{4,60})")
FIRM = re.compile(r"([\u4e00-\u9fa5（）()]{2,30}?律师事务所)")
MAX_LOCATIONS = 20


def _texts(conn, case_id):
    return [text for (text,) in conn.execute(
        "SELECT b.content_text FROM blocks b LEFT JOIN documents d ON d.id = b.doc_id "
        "WHERE b.case_id = ? AND COALESCE(TRIM(d.entity_scope_status), 'auto') != 'excluded' "
        "ORDER BY b.doc_id, b.page_id, b.block_index, b.rowid", (case_id,)) if text]


def _infer_area(texts):
    hits = Counter()
    for text in texts:
        for area, words in AREA_MARKERS.items():
            hits[area] += sum(text.count(w) for w in words)
    area, n = max(hits.items(), key=lambda kv: (kv[1], kv[0])) if hits else (None, 0)
    return area if n > 0 else None


def _first(pattern, texts):
    for text in texts:
        m = pattern.search(text)
        if m:
            return m.group(1).strip()
    return None


def _judges(texts):
    seen, out = set(), []
    for text in texts:
        for role, name in JUDGE.findall(text):
            if name_key(name) not in seen:
                seen.add(name_key(name))
                out.append({"name": name, "role": role})
    return out


def _locations(texts, courts):
    out = [{"category": "court", "text": c} for c in courts]
    seen = set(courts)
    for text in texts:
        for addr in ADDRESS.findall(text):
            addr = addr.strip()
            if addr not in seen:
                seen.add(addr)
                out.append({"category": "address", "text": addr})
    return out[:MAX_LOCATIONS]


def _domain_fields(conn, case_id):
    total, rows = conn.execute("SELECT COALESCE(SUM(amount_cents), 0), COUNT(*) FROM entities_finance "
                               "WHERE case_id = ? AND COALESCE(currency, 'CNY') = 'CNY'", (case_id,)).fetchone()
    count, first, last = conn.execute(
        "SELECT COUNT(*), MIN(event_date_sort), MAX(event_date_sort) FROM entities_events WHERE case_id = ?",
        (case_id,)).fetchone()
    return {"finance_total_cents": total, "finance_rows": rows, "event_count": count,
            "earliest_event": first, "latest_event": last}


def _readiness(conn, case_id, profile):
    counts = {}
    for key, table in (("documents", "documents"), ("blocks", "blocks"), ("persons", "entities_persons"),
                       ("events", "entities_events"), ("finance", "entities_finance")):
        counts[key] = conn.execute(f"SELECT COUNT(*) FROM {table} WHERE case_id = ?", (case_id,)).fetchone()[0]
    keys = ("practice_area_inferred", "cause_of_action", "court_name", "judges", "trial_system", "agent_firms")
    missing = [k for k in keys if not profile[k]]
    counts["missing"] = missing
    counts["score"] = round(100 * (len(keys) - len(missing)) / len(keys))
    return counts


def build_profile(conn, case_id):
    """The profile of one case; LookupError when the case does not exist."""
    row = conn.execute("SELECT practice_area FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise LookupError(f"case not found: {case_id}")
    texts = _texts(conn, case_id)
    court_counts = Counter(c for text in texts for c in COURT.findall(text))
    courts = [c for c, _ in court_counts.most_common()]
    firms = Counter(f for text in texts for f in FIRM.findall(text))
    trial = next((t for text in texts for t in TRIAL_SYSTEMS if t in text), None)
    profile = {
        "practice_area": row[0],
        "practice_area_inferred": _infer_area(texts),
        "cause_of_action": _first(CAUSE_LABELLED, texts) or _first(CAUSE_DISPUTE, texts),
        "court_name": courts[0] if courts else None,
        "judges": _judges(texts),
        "trial_system": trial,
        "locations": _locations(texts, courts),
        "agent_firms": {firm: {"mentions": n} for firm, n in sorted(firms.items())},
        "domain_fields": _domain_fields(conn, case_id),
    }
    graph, stored = case_graph_store.load(conn, case_id)
    is_stale = bool(stored) and stored != case_graph_store.fingerprint(conn, case_id)
    return {"case_id": case_id, "profile": profile, "readiness": _readiness(conn, case_id, profile),
            "graph": graph, "is_stale": is_stale}
