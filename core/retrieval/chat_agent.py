"""The case chat agent: ``python3 -m core.chat_agent --config-stdin``.

Reads one configuration object on standard input (``db_path``, ``case_id``,
``security_level``, ``ui_lang``, ``vlm``, ``thinking``, ``current_doc_id``,
``current_page_no``, ``deliverable_kind``, ``lawyer_profile``,
``messages``), answers the last user message of ``messages`` from the case
vault and prints one JSON object a line. The vault is opened read-only; its
reads are those of ``core.retrieval.query``.

How an answer is made:
1. Retrieval: the blocks of this case that best match the question in the
   full-text index (bm25; blocks of the current page first), at most 20,
   each numbered [n] as a source.
2. The model gets the system prompt (in ``ui_lang``, with the lawyer's
   identity and the deliverable being drafted), the sources, the history
   and the question, and streams its answer. It may call tools: ``search``
   (the case's blocks holding a phrase), ``page`` (the text of a document's
   page), ``timeline`` (the dated events) and ``parties`` (the persons);
   blocks a tool returns become sources too. At most MAX_TOOL_ROUNDS rounds
   of tool calls, then the model must answer.
3. Citations: the [n] marks of the answer that name a source; nothing else
   can be cited.

Event kinds (the ``event`` key of each line):
- "retrieval": ``round`` 0, ``summary`` (how many sources were found).
- "reasoning": ``reasoning``, a piece of the model's reasoning.
- "delta": ``content``, a piece of the answer, as it arrives.
- "tool": ``round``, ``tool``, ``args`` (JSON text), ``summary``.
- "done" (the last line of an answer): ``content`` (the whole answer),
  ``citations`` [{doc_id, doc_title, page_no, label}], ``tool_traces``
  [{round, tool, args, summary}], ``usage`` {total_tokens, cached_tokens},
  ``elapsed_ms``, ``deliverable_kind``.
- "error" (the last line of a failed answer): ``message``; exit status 1.
Every answer ends with exactly one "done" or "error" line. The
configuration's keys are never printed.
"""

import json
import re
import sys
import time

from core.basics import errors
from core.basics.registry import emit, read_config_stdin
from core.models import model_http
from core.retrieval import query

MAX_TOOL_ROUNDS = 3
MAX_SOURCE_CHARS = 600
MAX_TOOL_RESULT_CHARS = 6000
ANSWER_MAX_TOKENS = 4000
_CITATION_MARK = re.compile(r"\[(\d{1,3})\]")

_SYSTEM = {
    "zh": ("你是{firm}{name}{title}的案件助理。只依据下面编号的案件材料回答问题，用 [编号] 标注每个论断的出处；"
           "材料不足时直说不知道，并可调用工具查阅案卷。请用中文回答。"),
    "en": ("You are the case assistant of {name} {title} at {firm}. Answer only from the numbered case sources "
           "below and mark each statement with its source as [n]; say so when the sources do not tell, and use "
           "the tools to read the case file. Answer in English."),
    "ja": ("あなたは{firm}{name}{title}の事件アシスタントです。番号付きの事件資料だけに基づいて回答し、各記述の出典を [番号] "
           "で示してください。資料が足りない場合はそう述べ、ツールで記録を調べてください。日本語で回答してください。"),
}
_DELIVERABLE = {"zh": "当前正在起草的文书：{kind}。", "en": "The document being drafted: {kind}.",
                "ja": "作成中の文書：{kind}。"}

TOOLS = [
    {"type": "function", "function": {
        "name": "search", "description": "在本案材料中检索包含某个词语的文本块",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}}},
    {"type": "function", "function": {
        "name": "page", "description": "读取本案某份文件某一页的全文",
        "parameters": {"type": "object", "properties": {"doc_id": {"type": "string"}, "page_no": {"type": "integer"}},
                       "required": ["doc_id", "page_no"]}}},
    {"type": "function", "function": {
        "name": "timeline", "description": "本案的事实时间线",
        "parameters": {"type": "object", "properties": {}}}},
    {"type": "function", "function": {
        "name": "parties", "description": "本案的当事人与涉案人员",
        "parameters": {"type": "object", "properties": {}}}},
]


class Sources:
    """The blocks the agent retrieved, numbered from 1; the only things an
    answer may cite."""

    def __init__(self):
        self.items, self._index = [], {}

    def add(self, hits):
        """The numbers of `hits` (new ones appended)."""
        numbers = []
        for hit in hits:
            number = self._index.get(hit["block_id"])
            if number is None:
                self.items.append(hit)
                number = self._index[hit["block_id"]] = len(self.items)
            numbers.append(number)
        return numbers

    def text(self, numbers):
        return "\n".join(f"[{n}] 《{self.items[n - 1]['doc_title']}》第{self.items[n - 1]['page_number']}页："
                         f"{' '.join(self.items[n - 1]['text'].split())[:MAX_SOURCE_CHARS]}" for n in numbers)

    def citations(self, answer):
        out, seen = [], set()
        for mark in _CITATION_MARK.findall(answer):
            n = int(mark)
            if 1 <= n <= len(self.items) and n not in seen:
                seen.add(n)
                s = self.items[n - 1]
                out.append({"doc_id": s["doc_id"], "doc_title": s["doc_title"],
                            "page_no": int(s["page_number"] or 0), "label": f"[{n}]"})
        return out


def _system_prompt(config):
    lang = config.get("ui_lang") if config.get("ui_lang") in _SYSTEM else "zh"
    profile = config.get("lawyer_profile") if isinstance(config.get("lawyer_profile"), dict) else {}
    firm = profile.get("law_firm_en" if lang == "en" else "law_firm_cn") or profile.get("law_firm_cn") or ""
    text = _SYSTEM[lang].format(firm=firm, name=profile.get("lawyer_name") or "", title=profile.get("lawyer_title") or "")
    if isinstance(config.get("deliverable_kind"), str) and config["deliverable_kind"].strip():
        text += _DELIVERABLE[lang].format(kind=config["deliverable_kind"].strip())
    return text


def _history(config):
    """The conversation's user and assistant turns, and the question (the
    last user message)."""
    turns = [{"role": m["role"], "content": m["content"]} for m in config.get("messages") or ()
             if isinstance(m, dict) and m.get("role") in ("user", "assistant") and isinstance(m.get("content"), str)]
    question = next((t["content"] for t in reversed(turns) if t["role"] == "user"), "")
    return turns, question


def _current_page(conn, config):
    doc, page = config.get("current_doc_id"), config.get("current_page_no")
    if isinstance(doc, str) and isinstance(page, int) and not isinstance(page, bool):
        return query.page_id_of(conn, config["case_id"], doc, page)
    return None


def _run_tool(conn, case_id, sources, name, args):
    """(result text for the model, one-line summary)."""
    if name == "search":
        hits = query.search_blocks(conn, case_id, str(args.get("query") or ""), limit=8)
        blocks = [dict(h, text=h["snippet"]) for h in hits]
        numbers = sources.add(blocks)
        return sources.text(numbers) or "没有找到。", f"{len(hits)} 条结果"
    if name == "page":
        page_id = query.page_id_of(conn, case_id, str(args.get("doc_id") or ""), int(args.get("page_no") or 0))
        blocks = query.page_blocks(conn, case_id, page_id) if page_id else []
        numbers = sources.add(blocks)
        return sources.text(numbers) or "没有这一页。", f"{len(blocks)} 个文本块"
    if name == "timeline":
        events = query.case_timeline(conn, case_id)
        return json.dumps(events, ensure_ascii=False), f"{len(events)} 个事件"
    if name == "parties":
        parties = query.case_parties(conn, case_id)
        return json.dumps(parties, ensure_ascii=False), f"{len(parties)} 个主体"
    return f"没有名为 {name} 的工具。", "未知工具"


def _tool_round(conn, config, sources, messages, answer, round_no, traces):
    messages.append({"role": "assistant", "content": answer.text or None,
                     "tool_calls": [{"id": c["id"] or f"call_{round_no}_{i}", "type": "function",
                                     "function": {"name": c["name"], "arguments": c["arguments"] or "{}"}}
                                    for i, c in enumerate(answer.tool_calls)]})
    for i, call in enumerate(answer.tool_calls):
        try:
            args = json.loads(call["arguments"] or "{}")
        except ValueError:
            args = {}
        try:
            result, summary = _run_tool(conn, config["case_id"], sources, call["name"],
                                        args if isinstance(args, dict) else {})
        except (ValueError, TypeError) as exc:  # bad arguments: the model is told, the answer goes on
            result, summary = f"工具调用失败: {exc}", "调用失败"
        trace = {"round": round_no, "tool": call["name"], "args": call["arguments"] or "{}", "summary": summary}
        traces.append(trace)
        emit(dict(trace, event="tool"))
        messages.append({"role": "tool", "tool_call_id": call["id"] or f"call_{round_no}_{i}",
                         "content": result[:MAX_TOOL_RESULT_CHARS]})


def answer(config, conn):
    started = time.monotonic()
    case_id = config.get("case_id")
    if not isinstance(case_id, str) or not case_id:
        raise ValueError("configuration has no case_id")
    endpoint = model_http.chat_endpoint(config.get("vlm"))
    turns, question = _history(config)
    if not question.strip():
        raise ValueError("对话中没有用户的问题")
    sources = Sources()
    numbers = sources.add(query.retrieve_blocks(conn, case_id, question, current_page_id=_current_page(conn, config)))
    emit({"event": "retrieval", "round": 0, "summary": f"检索到 {len(numbers)} 个相关文本块"})
    context = sources.text(numbers) or "（没有检索到相关材料）"
    messages = [{"role": "system", "content": _system_prompt(config) + "\n\n案件材料：\n" + context}] + turns
    extra = model_http.thinking_extra(config.get("vlm"), config.get("thinking"))
    traces, tokens, cached = [], 0, None

    def on_delta(kind, text):
        emit({"event": "delta", "content": text} if kind == "content" else {"event": "reasoning", "reasoning": text})

    for round_no in range(1, MAX_TOOL_ROUNDS + 2):
        tools = TOOLS if round_no <= MAX_TOOL_ROUNDS else None
        reply = model_http.chat_stream(endpoint, messages, on_delta, tools=tools, max_tokens=ANSWER_MAX_TOKENS,
                                       temperature=0.2, extra=extra)
        tokens += reply.total_tokens
        if reply.cached_tokens is not None:
            cached = (cached or 0) + reply.cached_tokens
        if not reply.tool_calls or tools is None:
            break
        _tool_round(conn, config, sources, messages, reply, round_no, traces)
    usage = {"total_tokens": tokens}
    if cached is not None:
        usage["cached_tokens"] = cached
    emit({"event": "done", "content": reply.text, "citations": sources.citations(reply.text), "tool_traces": traces,
          "usage": usage, "elapsed_ms": int((time.monotonic() - started) * 1000),
          "deliverable_kind": config.get("deliverable_kind")})


def main(argv=None):
    errors.install()
    argv = sys.argv[1:] if argv is None else argv
    if argv != ["--config-stdin"]:
        print("usage: python3 -m core.chat_agent --config-stdin", file=sys.stderr)
        return 2
    try:
        config = read_config_stdin()
        conn = query.open_readonly(config.get("db_path") or "")
        try:
            answer(config, conn)
        finally:
            conn.close()
    except model_http.RunnerError as exc:
        emit({"event": "error", "message": exc.message})
        return 1
    except Exception as exc:  # noqa: BLE001 - the turn ends with one clean line
        emit({"event": "error", "message": errors.failure_line(exc)})
        return 1
    return 0
