"""Restoring redacted text and files (core.redacting.redaction's ``Restorer``).

Files by their extension:
- .txt, .md, .markdown: UTF-8 text (a byte-order mark is kept), restored
  whole, line ends untouched;
- .json: the same, each original written as JSON string content (quotes,
  backslashes and control characters escaped), so valid JSON stays valid;
- .csv: when a field holds a token the file is read as CSV (delimiter
  sniffed among , ; tab |) and written again with the restored fields,
  quoted where they need it; a file without tokens is written unchanged;
- .docx (python3-docx): the text of every paragraph of the body, tables,
  text boxes, headers, footers, footnotes, endnotes and comments, tokens
  split across runs included; the replacement goes into the run where the
  token begins, so the formatting around it stays. Its parts may unpack to
  256 MiB in all, counted while unpacking; what is written into it passes
  core.drafting.legal_docx's text rules (no character XML forbids, no text node
  too long to read back).
"""

import csv
import io
import json
import os

from core.redacting.redaction import Restored
from core.redacting.redaction_output import check_output_path, record_output, write_atomic

TEXT_FORMATS = {".txt": "txt", ".md": "md", ".markdown": "md", ".json": "json", ".csv": "csv", ".docx": "docx"}
MAX_INPUT_BYTES = 256 * 1024 * 1024
MAX_UNPACKED_BYTES = 256 * 1024 * 1024
UNPACKED_TOO_LARGE = "Word 文件解压后超过 256 MiB 上限，已停止还原"
_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
BOM = "\ufeff"


def restore_text_record(restorer, text):
    """The record printed by redact-restore-text."""
    outcome = Restored(text="")
    restorer.restore(text, outcome)
    return {"restored_text": outcome.text, "exact_replacements": outcome.exact,
            "fuzzy_replacements": outcome.fuzzy, "unique_tokens_restored": len(outcome.tokens),
            "unresolved_tokens": outcome.unresolved}


def _read_text(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("输入文件不是 UTF-8 文本") from None


def _json_content(original):
    return json.dumps(original, ensure_ascii=False)[1:-1]


def _restore_csv(text, restorer, outcome):
    body = text[1:] if text.startswith(BOM) else text
    try:
        dialect = csv.Sniffer().sniff(body[:65536], delimiters=",;\t|")
        delimiter = dialect.delimiter
    except csv.Error:
        delimiter = ","
    rows = [[restorer.restore(field, outcome) for field in row]
            for row in csv.reader(io.StringIO(body, newline=""), delimiter=delimiter)]
    if not outcome.exact and not outcome.fuzzy:
        return text
    ending = "\r\n" if "\r\n" in body else "\n"
    out = io.StringIO(newline="")
    csv.writer(out, delimiter=delimiter, lineterminator=ending).writerows(rows)
    written = out.getvalue()
    if not body.endswith(("\n", "\r")):
        written = written[:-len(ending)]
    return (BOM if text.startswith(BOM) else "") + written


def _restore_paragraph(texts, restorer, outcome):
    """Restores the text of one paragraph's w:t nodes as one text: each
    replacement goes into the node where its token begins and the token's
    rest is cut from the nodes after it."""
    nodes = [[t, 0, t.text or ""] for t in texts]
    at = 0
    for node in nodes:
        node[1] = at
        at += len(node[2])
    spans = restorer.spans("".join(n[2] for n in nodes), outcome)
    for start, end, original in reversed(spans):
        first = True
        for node in nodes:
            node_start, node_end = node[1], node[1] + len(node[2])
            if node_end <= start or node_start >= end or (node_start == node_end):
                continue
            a, b = max(start, node_start) - node_start, min(end, node_end) - node_start
            node[2] = node[2][:a] + (original if first else "") + node[2][b:]
            first = False
    for t, _start, text in nodes:
        if text != (t.text or ""):
            _set_text(t, text)


def _set_text(t, text):
    """Writes ``text`` into the w:t node ``t``, in further w:t nodes after it
    when it is longer than one node may be (core.drafting.legal_docx.text_pieces)."""
    from core.drafting.legal_docx import text_pieces
    pieces = text_pieces(text)
    for piece in pieces[1:][::-1]:
        extra = t.makeelement(t.tag, {})
        extra.text = piece
        extra.set(_XML_SPACE, "preserve")
        t.addnext(extra)
    t.text = pieces[0]
    t.set(_XML_SPACE, "preserve")


def _bounded_docx(path):
    """The Word file's bytes, once its parts were found to unpack to at most
    MAX_UNPACKED_BYTES in all (counted on the bytes inflated, not on what
    the archive claims)."""
    import zipfile
    with open(path, "rb") as f:
        data = f.read(MAX_INPUT_BYTES + 1)
    total = 0
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                with z.open(info) as member:
                    while chunk := member.read(1 << 20):
                        total += len(chunk)
                        if total > MAX_UNPACKED_BYTES:
                            raise OverflowError
    except OverflowError:
        raise ValueError(UNPACKED_TOO_LARGE) from None
    except Exception as exc:  # noqa: BLE001 - a damaged or foreign file
        raise ValueError(f"无法读取 Word 文件: {type(exc).__name__}") from None
    return data


def _restore_docx(path, restorer, outcome):
    import docx  # without python-docx: core.basics.errors names the package to install
    from docx.opc.constants import CONTENT_TYPE as CT
    from docx.opc.part import PartFactory, XmlPart
    from docx.oxml.ns import qn

    text_parts = (CT.WML_DOCUMENT_MAIN, CT.WML_HEADER, CT.WML_FOOTER, CT.WML_FOOTNOTES, CT.WML_ENDNOTES,
                  CT.WML_COMMENTS)
    for content_type in text_parts[3:]:
        PartFactory.part_type_for.setdefault(content_type, XmlPart)
    data = _bounded_docx(path)
    try:
        document = docx.Document(io.BytesIO(data))
    except Exception as exc:  # noqa: BLE001 - a damaged or foreign file
        raise ValueError(f"无法读取 Word 文件: {type(exc).__name__}") from None
    w_p, w_t = qn("w:p"), qn("w:t")
    for part in document.part.package.iter_parts():
        if part.content_type not in text_parts or not isinstance(part, XmlPart):
            continue
        for p in part.element.iter(w_p):
            texts = [t for t in p.iter(w_t) if _paragraph_of(t, w_p) is p]
            _restore_paragraph(texts, restorer, outcome)
    buf = io.BytesIO()
    document.save(buf)
    return buf.getvalue()


def _paragraph_of(node, w_p):
    node = node.getparent()
    while node is not None and node.tag != w_p:
        node = node.getparent()
    return node


def restore_file(conn, case_id, restorer, input_path, output, vault_root, db_path):
    """Restores one file; the record printed by redact-restore-file."""
    if not input_path or not os.path.isabs(input_path):
        raise ValueError(f"输入路径必须是绝对路径: {input_path}")
    check_output_path(output, vault_root, db_path, input_path=input_path)
    fmt = TEXT_FORMATS.get(os.path.splitext(input_path)[1].lower())
    if fmt is None:
        raise ValueError("不支持的文件类型（可用: .txt .md .csv .json .docx）")
    if not os.path.isfile(input_path):
        raise ValueError(f"输入文件不存在: {input_path}")
    if os.path.getsize(input_path) > MAX_INPUT_BYTES:
        raise ValueError("输入文件过大")
    outcome = Restored(text="")
    if fmt == "docx":
        data = _restore_docx(input_path, restorer, outcome)
    else:
        with open(input_path, "rb") as f:
            text = _read_text(f.read())
        if fmt == "csv":
            text = _restore_csv(text, restorer, outcome)
        else:
            text = restorer.restore(text, outcome, escape=_json_content if fmt == "json" else None)
        data = text.encode("utf-8")
    size = write_atomic(output, data)
    record_output(conn, case_id, output, "redaction-restore")
    return {"case_id": case_id, "input_path": input_path, "output_path": output, "format": fmt,
            "exact_replacements": outcome.exact, "fuzzy_replacements": outcome.fuzzy,
            "unresolved_tokens": outcome.unresolved, "size_bytes": size}
