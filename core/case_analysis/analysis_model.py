"""Model passes of a case analysis: ``extract --mode llm`` (facts and
parties) and ``analyze --mode llm`` (contradictions and gaps in proof).

The case's blocks are cut into chunks of whole pages (at most
CHUNK_CHARS characters; a longer page is cut between blocks), each block
sent as "[block id] text". At most ``options.workers`` requests run at
once. The model answers one JSON object; a finding is kept only when it
names block ids that were sent in the same chunk (ids it did not see are
dropped, a finding left without any is dropped). Nothing is written until
every chunk has answered: a failed request fails the pass and leaves the
vault as it was.
"""

import concurrent.futures
import json
import re

from core.basics.sha import sha256
from core.case_rules.anomalies import ANOMALY_TYPES, SEVERITIES, anomaly_id, block_refs
from core.models import model_http

CHUNK_CHARS = 6000
_JSON_OBJECT = re.compile(r"\{.*\}", re.S)
_DAY = re.compile(r"^(19|20)\d{2}-\d{2}(-\d{2})?$")

EXTRACT_PROMPT = (
    "你是律师助理。下面是案件材料的若干文本块，每块以 [块编号] 开头。请抽取事实事件与涉案主体，只输出一个 JSON 对象："
    '{"events": [{"date": "YYYY-MM-DD 或 YYYY-MM", "title": "简短标题", "summary": "一句话", "block_ids": ["块编号"]}], '
    '"parties": [{"name": "名称", "role": "plaintiff|defendant|third_party|agent|legal_rep|guarantor|witness|other", '
    '"block_ids": ["块编号"]}]}。只使用出现过的块编号。')
ANALYZE_PROMPT = (
    "你是律师助理。下面是案件材料的若干文本块，每块以 [块编号] 开头。请找出材料之间的矛盾与举证缺口，只输出一个 JSON 对象："
    '{"anomalies": [{"type": "' + "|".join(ANOMALY_TYPES) + '", "severity": "high|medium|low", '
    '"title": "简短标题", "description": "说明", "block_ids": ["块编号"], "quote": "原文摘录"}]}。'
    "只使用出现过的块编号；没有发现时输出空列表。")


def page_chunks(blocks):
    """Chunks of (block_id, text), whole pages together where they fit.
    ``blocks`` are (block_id, page_id, text) in reading order."""
    chunks, current, size, page = [], [], 0, None
    for block_id, page_id, text in blocks:
        text = " ".join((text or "").split())
        if not text:
            continue
        cost = len(text) + len(block_id) + 4
        if current and size + cost > CHUNK_CHARS and (page_id != page or size >= CHUNK_CHARS):
            chunks.append(current)
            current, size = [], 0
        current.append((block_id, text[:CHUNK_CHARS]))
        size += cost
        page = page_id
    if current:
        chunks.append(current)
    return chunks


def _ask(endpoint, extra, prompt, chunk):
    body = "\n".join(f"[{block_id}] {text}" for block_id, text in chunk)
    answer = model_http.chat_completion(endpoint, [{"role": "system", "content": prompt},
                                                   {"role": "user", "content": body}],
                                        max_tokens=4000, temperature=0.1, extra=extra)
    match = _JSON_OBJECT.search(answer.text)
    try:
        value = json.loads(match.group(0)) if match else {}
    except ValueError:
        value = {}
    return (value if isinstance(value, dict) else {}), answer.total_tokens


def _anchored(item, sent):
    ids = item.get("block_ids") if isinstance(item, dict) else None
    return [b for b in ids if isinstance(b, str) and b in sent] if isinstance(ids, list) else []


def run_chunks(config, prompt, chunks, progress):
    """[(answer, sent block ids)] of every chunk, asked ``options.workers``
    at a time; progress lines count the chunks and the tokens."""
    endpoint = model_http.chat_endpoint(config.get("vlm"))
    options = config.get("options") if isinstance(config.get("options"), dict) else {}
    workers = options.get("workers") if isinstance(options.get("workers"), int) else 1
    extra = model_http.thinking_extra(config.get("vlm"), options.get("thinking"))
    results, tokens = [], 0
    progress({"message": f"已切分 {len(chunks)} 个文本段，开始调用模型", "done": 0, "total": len(chunks),
              "total_tokens": 0})
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(workers, 5))) as pool:
        futures = {pool.submit(_ask, endpoint, extra, prompt, chunk): chunk for chunk in chunks}
        try:
            for done, future in enumerate(concurrent.futures.as_completed(futures), start=1):
                value, used = future.result()
                tokens += used
                results.append((value, {b for b, _t in futures[future]}))
                progress({"message": f"模型分析 {done}/{len(chunks)}", "done": done, "total": len(chunks),
                          "total_tokens": tokens})
        except BaseException:
            for f in futures:
                f.cancel()
            raise
    return results


def model_anomalies(conn, case_id, results):
    out = []
    for value, sent in results:
        for item in value.get("anomalies") or ():
            ids = _anchored(item, sent)
            kind = item.get("type")
            if not ids or kind not in ANOMALY_TYPES:
                continue
            severity = item.get("severity") if item.get("severity") in SEVERITIES else "medium"
            title = str(item.get("title") or "").strip()[:120] or kind
            quote = item.get("quote") if isinstance(item.get("quote"), str) else ""
            out.append({"id": anomaly_id(case_id, "llm", kind, title, *ids), "anomaly_type": kind,
                        "severity": severity, "title": title,
                        "description": str(item.get("description") or "").strip()[:2000],
                        "evidence_refs": block_refs(conn, ids, {ids[0]: quote.strip()} if quote.strip() else None)})
    return out


def model_facts(conn, case_id, results):
    """(events, parties) anchored to sent blocks: event rows for
    ``entities_events`` (identifiers ``evl_``) and (name, role, doc_id)."""
    events, parties = [], []
    for value, sent in results:
        for item in value.get("events") or ():
            ids = _anchored(item, sent)
            date = item.get("date") if isinstance(item, dict) else None
            if not ids or not isinstance(date, str) or not _DAY.match(date.strip()):
                continue
            row = conn.execute("SELECT doc_id, page_id FROM blocks WHERE id = ?", (ids[0],)).fetchone()
            title = str(item.get("title") or "").strip()[:60]
            digest = sha256("\x1f".join((case_id, ids[0], date, title)).encode("utf-8")).hexdigest()[:20]
            events.append(("evl_" + digest, case_id, row[0], row[1], ids[0], date.strip(), date.strip(),
                           "day" if len(date.strip()) == 10 else "month", title,
                           str(item.get("summary") or "").strip()[:200]))
        for item in value.get("parties") or ():
            ids = _anchored(item, sent)
            name = " ".join(str(item.get("name") or "").split()) if isinstance(item, dict) else ""
            if ids and 2 <= len(name) <= 40:
                doc = conn.execute("SELECT doc_id FROM blocks WHERE id = ?", (ids[0],)).fetchone()[0]
                role = item.get("role") if isinstance(item.get("role"), str) else "other"
                parties.append((name, role, doc))
    return events, parties
