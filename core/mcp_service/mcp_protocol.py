"""The MCP conversation of the engine's MCP server, whatever carries it
(standard input and output, or HTTP): JSON-RPC 2.0 requests in, answers
out (batches only on a channel that agreed on protocol 2025-03-26), and the
read-only tools over the case vault.

What a caller may see:
- a case only while its ``mcp_enabled`` is 1; a "local_only" case only to a
  caller on this machine (standard input and output, or a loopback peer);
  any other case answers exactly as an unknown one;
- documents and pages only through their own case;
- with the case's ``mcp_redact`` at 1, every text after the case's enabled
  redaction rules replaced it (``core.redacting.redaction``), whole texts before
  anything is cut; a case whose rules cannot be applied is not served.
"""

import json
import sqlite3

from core.redacting import redaction
from core.retrieval import query

SERVER_NAME = "tessorin"
SERVER_VERSION = "0.6.6"
SUPPORTED_VERSIONS = ("2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25")
# What an ``initialize`` asking for a version not supported here is offered.
LATEST_VERSION = SUPPORTED_VERSIONS[-1]
# The one version that allows JSON-RPC batches (2025-06-18 removed them).
BATCH_VERSION = "2025-03-26"

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, INTERNAL_ERROR = -32700, -32600, -32601, -32602, -32603

_CASE_ID = {"type": "string", "description": "案件 ID（来自 list_cases）"}
TOOLS = [
    {"name": "list_cases", "description": "列出已开放 MCP 访问的案件及其文档数、页数与脱敏状态。",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "search_evidence", "description": "在一个案件的证据全文中检索，返回命中的文档、页码与摘录。",
     "inputSchema": {"type": "object", "properties": {
         "case_id": _CASE_ID, "query": {"type": "string", "description": "检索词（按原文短语匹配）"},
         "limit": {"type": "integer", "minimum": 1, "maximum": query.MAX_SEARCH_LIMIT, "default": query.DEFAULT_SEARCH_LIMIT}},
         "required": ["case_id", "query"]}},
    {"name": "list_documents", "description": "列出一个案件的全部文档。",
     "inputSchema": {"type": "object", "properties": {"case_id": _CASE_ID}, "required": ["case_id"]}},
    {"name": "read_document", "description": "按页读取一个文档的文字；单次最多 100 KiB，未读完时返回 next_page。",
     "inputSchema": {"type": "object", "properties": {
         "case_id": _CASE_ID, "doc_id": {"type": "string"},
         "start_page": {"type": "integer", "minimum": 1, "default": 1},
         "end_page": {"type": "integer", "minimum": 1}},
         "required": ["case_id", "doc_id"]}},
    {"name": "read_page", "description": "读取一页的文字。",
     "inputSchema": {"type": "object", "properties": {"case_id": _CASE_ID, "page_id": {"type": "string"}},
                     "required": ["case_id", "page_id"]}},
]
for _tool in TOOLS:
    _tool["annotations"] = {"readOnlyHint": True, "openWorldHint": False}
TOOL_NAMES = {t["name"] for t in TOOLS}


class Caller:
    """Who asks: `local` for standard input and output and loopback peers."""

    def __init__(self, local):
        self.local = local


class Outcome:
    """An answer (None for a notification or a client's response) and what
    the audit log records of it."""

    def __init__(self, answer, method, tool_name=None, case_id=None, ok=True, note=None):
        self.answer, self.method, self.tool_name, self.case_id, self.ok, self.note = (
            answer, method, tool_name, case_id, ok, note)


class Reply:
    """What one received text gets: the answer to send (an object, a list for
    a batch, or None when nothing is answered), one Outcome per message in
    order, and the protocol version an answered ``initialize`` agreed."""

    def __init__(self, answer, outcomes, batch=False, negotiated=None):
        self.answer, self.outcomes, self.batch, self.negotiated = answer, outcomes, batch, negotiated

    @property
    def refused(self):
        """The text as a whole was not JSON-RPC (a parse error, an invalid
        request, an empty batch)."""
        return not self.batch and self.outcomes[0].method == "invalid"


class ToolError(Exception):
    """A refusal the caller reads as the tool's text (``isError``)."""


def error_answer(msg_id, code, message):
    return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}


def unsupported_version_answer(version):
    """The refusal of a message sent under a protocol version not supported
    here."""
    answer = error_answer(None, INVALID_REQUEST,
                          f"Unsupported protocol version; supported: {', '.join(SUPPORTED_VERSIONS)}")
    answer["error"]["data"] = {"supported": list(SUPPORTED_VERSIONS), "requested": version}
    return answer


def is_initialize(text):
    """Whether the text is one ``initialize`` request, which names its
    protocol version in its parameters."""
    try:
        message = json.loads(text)
    except (ValueError, RecursionError):
        return False
    return isinstance(message, dict) and message.get("method") == "initialize"


def _text_result(value, is_error=False):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def case_visible(case, caller):
    return (case is not None and case["mcp_enabled"] == 1
            and (case["security_level"] != "local_only" or caller.local))


def _not_open(case_id):
    return ToolError(f"案件未开放 MCP 访问或不存在: {case_id}")


def case_text_filter(conn, case):
    """None for a case without redaction; else the one-pass replacement of
    the case's enabled rules (core.redacting.redaction). A case whose rules cannot be
    read is refused, never served in the clear."""
    if case["mcp_redact"] != 1:
        return None
    try:
        redactor = redaction.Redactor(redaction.load_rules(conn, case["id"]))
    except sqlite3.Error:
        raise ToolError(f"案件已开启 MCP 脱敏，但脱敏规则无法读取: {case['id']}") from None
    return lambda text: redactor.redact(text)[0]


# The largest whole number the vault takes (SQLite's signed 64 bits).
MAX_WHOLE = (1 << 63) - 1
# The ranges of the tools' whole-number arguments, as their schemas give them.
_RANGES = {"limit": (1, query.MAX_SEARCH_LIMIT), "start_page": (1, MAX_WHOLE), "end_page": (1, MAX_WHOLE)}


def _arg(args, name, kind, required=True, default=None):
    value = args.get(name)
    if value is None:
        if required:
            raise ToolError(f"参数错误: 缺少 {name}")
        return default
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise ToolError(f"参数错误: {name} 必须是整数")
        low, high = _RANGES[name]
        if not low <= value <= high:
            raise ToolError(f"参数错误: {name} 必须是 {low} 到 {high} 之间的整数")
    if kind is str and not isinstance(value, str):
        raise ToolError(f"参数错误: {name} 必须是字符串")
    return value


class McpServer:
    """Answers JSON-RPC messages over the vault at `db_path`. Thread-safe:
    each tool call opens its own read-only connection."""

    def __init__(self, db_path):
        self.db_path = db_path

    def receive(self, text, caller, version=None):
        """Answers one received text. `version` is the protocol version the
        channel agreed; only under BATCH_VERSION is an array a batch. Never
        raises: a fault of the server is answered as an internal error."""
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            return self._single(Outcome(error_answer(None, PARSE_ERROR, "Parse error"), "invalid", ok=False,
                                        note="parse error"))
        try:
            json.dumps(message, ensure_ascii=False).encode("utf-8")
        except (UnicodeEncodeError, RecursionError):  # a lone surrogate: no answer could echo it
            return self._single(Outcome(error_answer(None, INVALID_REQUEST, "Invalid Request"), "invalid",
                                        ok=False, note="invalid request"))
        if isinstance(message, list) and message and version == BATCH_VERSION:
            outcomes = [self._guarded(m, caller, in_batch=True) for m in message]
            answers = [o.answer for o in outcomes if o.answer is not None]
            return Reply(answers or None, outcomes, batch=True)
        return self._single(self._guarded(message, caller))

    def _guarded(self, message, caller, in_batch=False):
        """`handle`, with any fault answered as an internal error: the server
        and the connection outlive it."""
        try:
            return self.handle(message, caller, in_batch=in_batch)
        except Exception:  # noqa: BLE001
            msg_id = message.get("id") if isinstance(message, dict) else None
            msg_id = msg_id if isinstance(msg_id, (str, int)) and not isinstance(msg_id, bool) else None
            return Outcome(error_answer(msg_id, INTERNAL_ERROR, "Internal error"), "internal", ok=False,
                           note="internal error")

    @staticmethod
    def _single(outcome):
        agreed = None
        if outcome.method == "initialize" and outcome.answer is not None and "result" in outcome.answer:
            agreed = outcome.answer["result"]["protocolVersion"]
        return Reply(outcome.answer, [outcome], negotiated=agreed)

    def handle(self, message, caller, in_batch=False):
        if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
            return Outcome(error_answer(None, INVALID_REQUEST, "Invalid Request"), "invalid", ok=False,
                           note="invalid request")
        msg_id = message.get("id")
        method = message.get("method")
        if method is None and ("result" in message or "error" in message):
            return Outcome(None, "response")
        if not isinstance(method, str) or (msg_id is not None and (isinstance(msg_id, bool)
                                                                  or not isinstance(msg_id, (str, int)))):
            return Outcome(error_answer(None, INVALID_REQUEST, "Invalid Request"), "invalid", ok=False,
                           note="invalid request")
        params = message.get("params")
        params = params if isinstance(params, dict) else {}
        if "id" not in message:
            return Outcome(None, method)
        if method == "initialize":
            if in_batch:
                return Outcome(error_answer(msg_id, INVALID_REQUEST, "initialize must not be part of a batch"), method,
                               ok=False, note="initialize in a batch")
            return Outcome(self._ok(msg_id, self._initialize(params)), method)
        if method == "ping":
            return Outcome(self._ok(msg_id, {}), method)
        if method == "tools/list":
            return Outcome(self._ok(msg_id, {"tools": TOOLS}), method)
        if method == "tools/call":
            return self._call(msg_id, params, caller)
        return Outcome(error_answer(msg_id, METHOD_NOT_FOUND, f"Method not found: {method}"), method, ok=False,
                       note="method not found")

    @staticmethod
    def _ok(msg_id, result):
        return {"jsonrpc": "2.0", "id": msg_id, "result": result}

    @staticmethod
    def _initialize(params):
        asked = params.get("protocolVersion")
        version = asked if asked in SUPPORTED_VERSIONS else LATEST_VERSION
        return {"protocolVersion": version, "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": SERVER_NAME, "version": SERVER_VERSION},
                "instructions": "Tessorin 案卷只读访问：先 list_cases，再按 case_id 检索或阅读。"}

    def _call(self, msg_id, params, caller):
        name = params.get("name")
        args = params.get("arguments")
        args = {} if args is None else args
        case_id = args.get("case_id") if isinstance(args, dict) and isinstance(args.get("case_id"), str) else None
        if name not in TOOL_NAMES or not isinstance(args, dict):
            why = f"Unknown tool: {name}" if name not in TOOL_NAMES else "arguments must be an object"
            return Outcome(error_answer(msg_id, INVALID_PARAMS, why), "tools/call",
                           name if isinstance(name, str) else None, case_id, ok=False, note="invalid params")
        try:
            result, ok, note = _text_result(self._run_tool(name, args, caller)), True, None
        except ToolError as exc:
            result, ok, note = _text_result(str(exc), is_error=True), False, "tool refused"
        except sqlite3.Error as exc:
            result, ok, note = _text_result(f"读取案件库失败: {exc}", is_error=True), False, "database error"
        except Exception as exc:  # noqa: BLE001 - a tool's fault is its caller's answer, never the server's end
            result, ok, note = _text_result(f"工具执行失败: {type(exc).__name__}", is_error=True), False, "tool failed"
        return Outcome(self._ok(msg_id, result), "tools/call", name, case_id, ok, note)

    def _run_tool(self, name, args, caller):
        conn = query.open_readonly(self.db_path)
        try:
            if name == "list_cases":
                entries = (self._case_entry(conn, c) for c in query.list_cases(conn) if case_visible(c, caller))
                return {"cases": [e for e in entries if e is not None]}
            case_id = _arg(args, "case_id", str)
            case = query.get_case(conn, case_id)
            if not case_visible(case, caller):
                raise _not_open(case_id)
            f = case_text_filter(conn, case)
            return self._case_tool(conn, name, case_id, args, f)
        finally:
            conn.close()

    @staticmethod
    def _case_entry(conn, c):
        """The case as list_cases shows it; None for a case whose redaction
        cannot be applied (it is left out, never shown in the clear)."""
        try:
            f = case_text_filter(conn, c) or (lambda text: text)
        except ToolError:
            return None
        rules = c["redaction_rules_count"]
        status = "off" if c["mcp_redact"] != 1 else ("on" if rules > 0 else "no_rules")
        return {"id": c["id"], "name": f(c["name"]), "case_number": f(c["case_number"]) if c["case_number"] else None,
                "security_level": c["security_level"], "doc_count": c["doc_count"], "page_count": c["page_count"],
                "mcp_redact": c["mcp_redact"] == 1, "redaction_rules_count": rules, "redaction_status": status}

    @staticmethod
    def _case_tool(conn, name, case_id, args, f):
        if name == "search_evidence":
            text = _arg(args, "query", str)
            limit = _arg(args, "limit", int, required=False, default=query.DEFAULT_SEARCH_LIMIT)
            if f is not None and f(text) != text:
                return {"case_id": case_id, "count": 0, "hits": []}  # the query names a redacted text
            try:
                hits = query.search_blocks(conn, case_id, text, limit, text_filter=f)
            except ValueError as exc:
                raise ToolError(str(exc)) from None
            return {"case_id": case_id, "count": len(hits), "hits": hits}
        if name == "list_documents":
            return {"case_id": case_id, "documents": query.list_documents(conn, case_id, text_filter=f)}
        if name == "read_document":
            doc_id = _arg(args, "doc_id", str)
            start = _arg(args, "start_page", int, required=False, default=1)
            end = _arg(args, "end_page", int, required=False)
            doc = query.read_document(conn, case_id, doc_id, start, end, text_filter=f)
            if doc is None:
                raise ToolError(f"文档不存在或不属于该案件: {doc_id}")
            return doc
        page_id = _arg(args, "page_id", str)
        page = query.read_page(conn, case_id, page_id, text_filter=f)
        if page is None:
            raise ToolError(f"页面不存在或不属于该案件: {page_id}")
        return page
