"""Read-only queries over the case vault, shared by the MCP server and the
case chat agent.

Every function takes a connection from ``open_readonly`` and a case
identifier; documents, pages and blocks are only ever read through their
case, so an identifier of another case finds nothing. Who may see a case is
the caller's decision, not this module's.

Texts can pass a ``text_filter`` (text -> text), applied to each whole
stored text before anything is cut from it, so a filter that replaces words
(redaction) never sees half a word. Searching with a filter keeps only the
hits whose query still occurs in the filtered text: a query for something
the filter removed finds nothing.
"""

import pathlib
import re
import sqlite3

from core.basics.vault import check_companions

MAX_SEARCH_LIMIT = 50
DEFAULT_SEARCH_LIMIT = 10
READ_LIMIT_BYTES = 100 * 1024
SNIPPET_CONTEXT = 60
# Below this many characters the trigram index cannot match a phrase.
MIN_INDEXED_QUERY = 3

_BLANKS = re.compile(r"\s+")


def open_readonly(db_path):
    """A read-only connection (``mode=ro``, ``query_only``) that waits up to
    60 seconds for writers. Raises sqlite3.Error when the file is missing or
    is no database."""
    check_companions(db_path)
    uri = pathlib.Path(db_path).absolute().as_uri() + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=60, isolation_level=None, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    conn.execute("PRAGMA query_only = ON")
    return conn


def _columns(conn, table):
    return {row[1] for row in conn.execute(f"PRAGMA table_info({table})")}


def _identity(text):
    return text


def enabled_rule_count(conn, case_id):
    """The number of enabled redaction rules of the case (0 in a vault
    without the dictionary)."""
    try:
        row = conn.execute("SELECT COUNT(*) FROM case_redaction_entries WHERE case_id = ? AND enabled = 1",
                           (case_id,)).fetchone()
    except sqlite3.OperationalError:
        return 0
    return int(row[0])


def _case_select(conn):
    cols = _columns(conn, "cases")
    redact = "mcp_redact" if "mcp_redact" in cols else "0"
    level = "security_level" if "security_level" in cols else "'saas'"
    return (f"SELECT id, name, case_number, {level} AS security_level, mcp_enabled, "
            f"{redact} AS mcp_redact FROM cases")


def _case_dict(row):
    return {"id": row["id"], "name": row["name"] or "", "case_number": row["case_number"],
            "security_level": row["security_level"] or "saas", "mcp_enabled": int(row["mcp_enabled"] or 0),
            "mcp_redact": int(row["mcp_redact"] or 0)}


def get_case(conn, case_id):
    """The case's row (id, name, case_number, security_level, mcp_enabled,
    mcp_redact), or None."""
    row = conn.execute(_case_select(conn) + " WHERE id = ?", (case_id,)).fetchone()
    return _case_dict(row) if row else None


def list_cases(conn):
    """Every case, newest first, with its document and page counts and the
    number of enabled redaction rules."""
    rows = conn.execute(_case_select(conn) + " ORDER BY created_at DESC, id ASC").fetchall()
    out = []
    for row in rows:
        case = _case_dict(row)
        case["doc_count"] = conn.execute("SELECT COUNT(*) FROM documents WHERE case_id = ?", (case["id"],)).fetchone()[0]
        case["page_count"] = conn.execute("SELECT COUNT(*) FROM pages WHERE case_id = ?", (case["id"],)).fetchone()[0]
        case["redaction_rules_count"] = enabled_rule_count(conn, case["id"])
        out.append(case)
    return out


def _like_pattern(query):
    escaped = query.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    return "%" + escaped + "%"


def _fts_phrase(query):
    return '"' + query.replace('"', '""') + '"'


def _candidate_blocks(conn, case_id, query):
    """Blocks of the case holding the query: the trigram index with the query
    as one quoted phrase (no operator of the query language takes effect),
    or an escaped LIKE for queries too short for trigrams."""
    base = ("SELECT b.id, b.doc_id, b.page_id, b.content_text, d.doc_title, p.seq_page_num FROM {src} "
            "LEFT JOIN documents d ON d.id = b.doc_id AND d.case_id = b.case_id "
            "LEFT JOIN pages p ON p.id = b.page_id AND p.case_id = b.case_id ")
    if len(query) < MIN_INDEXED_QUERY:
        sql = base.format(src="blocks b") + ("WHERE b.case_id = ? AND b.content_text LIKE ? ESCAPE '\\' "
                                             "ORDER BY d.created_at, b.doc_id, p.seq_page_num, b.block_index")
        return conn.execute(sql, (case_id, _like_pattern(query)))
    sql = base.format(src="blocks_fts f JOIN blocks b ON b.rowid = f.rowid") + (
        "WHERE blocks_fts MATCH ? AND b.case_id = ? ORDER BY f.rank")
    return conn.execute(sql, (_fts_phrase(query), case_id))


def snippet(text, query, context=SNIPPET_CONTEXT):
    """Up to `context` characters either side of the first occurrence of
    `query` (case ignored), blanks collapsed; the start of the text when the
    query does not occur."""
    flat = _BLANKS.sub(" ", text).strip()
    query = _BLANKS.sub(" ", query).strip()
    at = flat.casefold().find(query.casefold()) if query else -1
    if at < 0:
        return flat[:2 * context]
    start = max(0, at - context)
    end = min(len(flat), at + len(query) + context)
    return ("…" if start > 0 else "") + flat[start:end] + ("…" if end < len(flat) else "")


def search_blocks(conn, case_id, query, limit=DEFAULT_SEARCH_LIMIT, text_filter=None):
    """Blocks of the case whose text holds `query` (blanks at both ends
    dropped), best first, at most `limit` (1 to 50): each with block, page
    and document identifiers, the document title, the page number and a
    snippet of the filtered text. Raises ValueError for an empty query."""
    query = query.strip()
    if not query:
        raise ValueError("检索词不能为空")
    limit = max(1, min(int(limit), MAX_SEARCH_LIMIT))
    f = text_filter or _identity
    folded = _BLANKS.sub(" ", query).casefold()
    hits = []
    for row in _candidate_blocks(conn, case_id, query):
        text = f(row["content_text"] or "")
        if text_filter is not None and folded not in _BLANKS.sub(" ", text).casefold():
            continue
        hits.append({"block_id": row["id"], "doc_id": row["doc_id"], "doc_title": f(row["doc_title"] or ""),
                     "page_id": row["page_id"], "page_number": row["seq_page_num"], "snippet": snippet(text, query)})
        if len(hits) >= limit:
            break
    return hits


def list_documents(conn, case_id, text_filter=None):
    """The case's documents in import order: id, title, type, evidence
    number and page count."""
    f = text_filter or _identity
    rows = conn.execute(
        "SELECT d.id, d.doc_title, d.doc_type, d.evidence_no, "
        "(SELECT COUNT(*) FROM pages p WHERE p.doc_id = d.id AND p.case_id = d.case_id) AS page_count "
        "FROM documents d WHERE d.case_id = ? ORDER BY d.created_at, d.id", (case_id,)).fetchall()
    return [{"id": r["id"], "title": f(r["doc_title"] or ""), "doc_type": r["doc_type"],
             "evidence_no": f(r["evidence_no"] or ""), "page_count": r["page_count"]} for r in rows]


def _page_text(conn, case_id, page_id, f):
    rows = conn.execute("SELECT content_text FROM blocks WHERE case_id = ? AND page_id = ? ORDER BY block_index, rowid",
                        (case_id, page_id)).fetchall()
    return "\n".join(f(r[0] or "") for r in rows)


def _cut_utf8(text, max_bytes):
    data = text.encode("utf-8")
    if len(data) <= max_bytes:
        return text, False
    return data[:max_bytes].decode("utf-8", errors="ignore"), True


def read_page(conn, case_id, page_id, max_bytes=READ_LIMIT_BYTES, text_filter=None):
    """One page of the case: its document, number and text (blocks in
    order, cut to `max_bytes` of UTF-8 with `truncated` set); None when the
    case has no such page."""
    f = text_filter or _identity
    row = conn.execute("SELECT p.id, p.doc_id, p.seq_page_num, d.doc_title FROM pages p "
                       "LEFT JOIN documents d ON d.id = p.doc_id AND d.case_id = p.case_id "
                       "WHERE p.case_id = ? AND p.id = ?", (case_id, page_id)).fetchone()
    if row is None:
        return None
    text, truncated = _cut_utf8(_page_text(conn, case_id, page_id, f), max_bytes)
    return {"page_id": row["id"], "doc_id": row["doc_id"], "doc_title": f(row["doc_title"] or ""),
            "page_number": row["seq_page_num"], "text": text, "truncated": truncated}


def read_document(conn, case_id, doc_id, start_page=1, end_page=None, max_bytes=READ_LIMIT_BYTES, text_filter=None):
    """The text of a document's pages `start_page` to `end_page` (both
    included; to the last page when None), whole pages while they fit in
    `max_bytes` of UTF-8. `next_page` is the first page left out (None when
    the range was read to its end); a first page larger than the limit is
    cut and flagged `truncated`. None when the case has no such document."""
    f = text_filter or _identity
    doc = conn.execute("SELECT id, doc_title FROM documents WHERE case_id = ? AND id = ?", (case_id, doc_id)).fetchone()
    if doc is None:
        return None
    start_page = max(1, int(start_page))
    pages = conn.execute("SELECT id, seq_page_num FROM pages WHERE case_id = ? AND doc_id = ? AND seq_page_num >= ? "
                         "AND (? IS NULL OR seq_page_num <= ?) ORDER BY seq_page_num, id",
                         (case_id, doc_id, start_page, end_page, end_page)).fetchall()
    total = conn.execute("SELECT COUNT(*) FROM pages WHERE case_id = ? AND doc_id = ?", (case_id, doc_id)).fetchone()[0]
    out, used, next_page, truncated = [], 0, None, False
    for page in pages:
        text = _page_text(conn, case_id, page["id"], f)
        size = len(text.encode("utf-8"))
        if out and used + size > max_bytes:
            next_page = page["seq_page_num"]
            break
        if not out and size > max_bytes:
            text, truncated = _cut_utf8(text, max_bytes)
            size = max_bytes
        out.append({"page_id": page["id"], "page_number": page["seq_page_num"], "text": text})
        used += size
        if truncated:
            later = [p["seq_page_num"] for p in pages if p["seq_page_num"] > page["seq_page_num"]]
            next_page = later[0] if later else None
            break
    return {"doc_id": doc["id"], "doc_title": f(doc["doc_title"] or ""), "page_count": total, "pages": out,
            "truncated": truncated, "next_page": next_page}


# ---- Reads of the case chat agent --------------------------------------------

RETRIEVAL_LIMIT = 20
MAX_QUERY_TERMS = 24
_TERM_RUN = re.compile(r"[0-9A-Za-z\u00C0-\u024F]+|[\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF]+")
# Question words and particles that split a run of Chinese characters.
_QUESTION_WORDS = re.compile("什么时候|什么|多少|是否|是不是|有没有|哪些|哪个|哪天|哪里|多久|几时|何时|何日|何处|何人|"
                             "如何|怎么|怎样|为什么|请问|[吗呢吧的了是谁和与及在有哪]")


def question_pieces(text):
    """The words of a question: Latin or digit words (lower case) and the
    parts of each run of Chinese characters between question words, each
    once, in text order."""
    pieces = []
    for run in _TERM_RUN.findall(text or ""):
        parts = [run.lower()] if run.isascii() else _QUESTION_WORDS.split(run)
        for part in parts:
            if part and part not in pieces:
                pieces.append(part)
    return pieces


def fts_terms(text, limit=MAX_QUERY_TERMS):
    """Index terms of a question for the trigram index, each once, in text
    order, at most `limit`: a Latin or digit word of 3 characters or more is
    one term; a Chinese piece (question_pieces) gives its overlapping three-
    character parts. Shorter pieces have no term."""
    terms = []
    for piece in question_pieces(text):
        if len(piece) < MIN_INDEXED_QUERY:
            continue
        for term in [piece] if piece.isascii() else [piece[i:i + 3] for i in range(len(piece) - 2)]:
            if term not in terms:
                terms.append(term)
                if len(terms) >= limit:
                    return terms
    return terms


def fts_match_expression(terms):
    """The MATCH text for any of `terms`, each a quoted phrase."""
    return " OR ".join(_fts_phrase(t) for t in terms)


def _block_hits(conn, case_id, rowids):
    """Hits of the case's blocks with these rowids, by rowid."""
    if not rowids:
        return {}
    marks = ",".join("?" * len(rowids))
    rows = conn.execute(
        f"SELECT b.rowid, b.id, b.doc_id, b.page_id, b.content_text, d.doc_title, p.seq_page_num FROM blocks b "
        f"LEFT JOIN documents d ON d.id = b.doc_id AND d.case_id = b.case_id "
        f"LEFT JOIN pages p ON p.id = b.page_id AND p.case_id = b.case_id "
        f"WHERE b.case_id = ? AND b.rowid IN ({marks})", (case_id, *rowids)).fetchall()
    return {r[0]: {"block_id": r[1], "doc_id": r[2] or "", "doc_title": r[5] or "", "page_id": r[3],
                   "page_number": r[6], "text": r[4] or ""} for r in rows}


def page_id_of(conn, case_id, doc_id, page_number):
    """The identifier of a document's page by its number, or None."""
    row = conn.execute("SELECT id FROM pages WHERE case_id = ? AND doc_id = ? AND seq_page_num = ? ORDER BY id LIMIT 1",
                       (case_id, doc_id, page_number)).fetchone()
    return row[0] if row else None


def _short_piece_blocks(conn, case_id, pieces, limit):
    """Blocks holding the most of `pieces` (too short for the index), by an
    escaped LIKE over the case's blocks."""
    where = " OR ".join("content_text LIKE ? ESCAPE '\\'" for _ in pieces)
    rows = conn.execute(f"SELECT rowid, content_text FROM blocks WHERE case_id = ? AND ({where}) LIMIT 500",
                        (case_id, *(_like_pattern(p) for p in pieces))).fetchall()
    scored = sorted(rows, key=lambda r: -sum(p in (r[1] or "").lower() for p in pieces))
    return [r[0] for r in scored[:limit]]


def retrieve_blocks(conn, case_id, question, limit=RETRIEVAL_LIMIT, current_page_id=None):
    """The case's blocks that best answer `question`: any of its index
    terms (fts_terms) by bm25 rank, at most `limit`; when the index finds
    nothing, the question's pieces of two characters or more are looked for
    instead (the blocks holding the most of them first). Blocks of the current page that hold a term
    come first. Each hit: block, document and page identifiers, document
    title, page number and the block's text."""
    terms, ranked = fts_terms(question), []
    if terms:
        # The case's rowids as a list the scan probes ("+rowid": not a
        # constraint handed to the index, which would search once per row):
        # bm25 is then computed for this case's matches only.
        rows = conn.execute(
            "SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ? AND +rowid IN "
            "(SELECT rowid FROM blocks WHERE case_id = ?) ORDER BY bm25(blocks_fts) LIMIT ?",
            (fts_match_expression(terms), case_id, limit)).fetchall()
        ranked = [r[0] for r in rows]
    if not ranked:
        terms = [p for p in question_pieces(question) if len(p) >= 2]
        ranked = _short_piece_blocks(conn, case_id, terms, limit) if terms else []
    first = []
    if current_page_id:
        for r in conn.execute("SELECT rowid, content_text FROM blocks WHERE case_id = ? AND page_id = ? "
                              "ORDER BY block_index, rowid", (case_id, current_page_id)):
            text = (r[1] or "").lower()
            if any(t in text for t in terms):
                first.append(r[0])
    order = list(dict.fromkeys(first + ranked))[:limit]
    hits = _block_hits(conn, case_id, order)
    return [hits[b] for b in order if b in hits]


def page_blocks(conn, case_id, page_id):
    """The blocks of one page of the case in reading order, as retrieve_blocks gives them."""
    ids = [r[0] for r in conn.execute("SELECT rowid FROM blocks WHERE case_id = ? AND page_id = ? "
                                      "ORDER BY block_index, rowid", (case_id, page_id))]
    hits = _block_hits(conn, case_id, ids)
    return [hits[b] for b in ids if b in hits]


def case_timeline(conn, case_id, limit=60):
    """The case's dated events, earliest first: date, title, summary and the
    document they come from."""
    rows = conn.execute(
        "SELECT e.event_date_sort, e.event_date_raw, e.event_title, e.event_summary, e.doc_id, d.doc_title "
        "FROM entities_events e LEFT JOIN documents d ON d.id = e.doc_id AND d.case_id = e.case_id "
        "WHERE e.case_id = ? ORDER BY e.event_date_sort IS NULL, e.event_date_sort, e.id LIMIT ?",
        (case_id, limit)).fetchall()
    return [{"date": r[0] or r[1] or "", "title": r[2] or "", "summary": r[3] or "", "doc_id": r[4],
             "doc_title": r[5] or ""} for r in rows]


def case_parties(conn, case_id):
    """The case's persons the lawyer has not excluded: name, role and
    whether it is the lawyer's client."""
    rows = conn.execute("SELECT name, person_role, is_our_client FROM entities_persons WHERE case_id = ? "
                        "AND COALESCE(person_role, '') <> 'excluded' ORDER BY created_at, id", (case_id,)).fetchall()
    return [{"name": r[0], "role": r[1] or "", "client": bool(r[2])} for r in rows]
