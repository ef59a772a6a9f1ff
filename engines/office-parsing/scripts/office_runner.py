"""Office runner: transcribes text, Markdown, JSON, logs, CSV/TSV, Word
(.docx) and Excel (.xlsx, .xlsm, .xls) files into a run folder. No model and
no network: standard library only.

Command line (see core/transcribe.py for the run folder and the events):

    python3 office_runner.py --input FILE --output RUN_FOLDER --config-stdin --event-stream
                             [--sheets-json FILE] [--resume] [--pages SPEC]

- txt, log, md, markdown, json: one page; text decoded as UTF-8 (with or
  without BOM), UTF-16 with BOM, else GB18030; Markdown split into
  headings, lists, tables and paragraphs; logs in chunks of 40 lines; JSON
  pretty-printed in chunks.
- csv, tsv: one page; rows in table blocks of 50 rows (header repeated).
- docx: word/document.xml read with zipfile and ElementTree: paragraphs
  (headings by their style) and tables, in document order; one page.
- xlsx, xlsm: one page per sheet (shared strings, inline strings, numbers).
- xls: one page per sheet from ``--sheets-json``, the sheets the
  application read (a JSON array of objects with ``name`` and ``rows``);
  without it the file cannot be read here and the run fails (exit 3).
``--pages`` selects sheets of a workbook; other inputs have one page.
"""

import json
import os
import re
import sys
import time

# The engine's root; no pathlib here: it costs each start more than the work.
sys.path.insert(0, os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..")))

from core.transcribe import (EXIT_BAD_INPUT, RunnerError, block, main, markdown_blocks,  # noqa: E402
                             page_record, parse_page_selection)

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
S = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PKG_REL = "{http://schemas.openxmlformats.org/package/2006/relationships}"
TABLE_ROWS = 50
LOG_LINES = 40
# An archive member larger than this is not read (a "zip bomb" guard).
MAX_MEMBER_BYTES = 256 * 1024 * 1024


def decode_text(data):
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8", "replace")
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return data.decode("utf-16", "replace")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("gb18030", "replace")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def table_blocks(rows):
    """Markdown table blocks of at most TABLE_ROWS rows, the first row
    repeated as the header of each."""
    rows = [[str(c) for c in r] for r in rows if any(str(c).strip() for c in r)]
    if not rows:
        return []
    width = max(len(r) for r in rows)
    rows = [r + [""] * (width - len(r)) for r in rows]
    header, body = rows[0], rows[1:] or []
    out = []
    for start in range(0, max(len(body), 1), TABLE_ROWS):
        part = body[start:start + TABLE_ROWS]
        cell = lambda c: c.replace("|", "\\|").replace("\n", " ")  # noqa: E731
        md = ["| " + " | ".join(cell(c) for c in header) + " |", "|" + "---|" * width]
        md += ["| " + " | ".join(cell(c) for c in r) + " |" for r in part]
        text = "\n".join("\t".join(r).strip() for r in [header] + part)
        out.append(block(text, "\n".join(md), "table"))
    return out


def text_pages(path, kind):
    text = decode_text(read_bytes(path))
    if kind in ("md", "markdown"):
        blocks = markdown_blocks(text)
    elif kind == "log":
        lines = text.replace("\r\n", "\n").split("\n")
        blocks = []
        for start in range(0, len(lines), LOG_LINES):
            chunk = "\n".join(lines[start:start + LOG_LINES]).strip("\n")
            if chunk.strip():
                blocks.append(block(chunk, "```\n" + chunk + "\n```", "code"))
    elif kind == "json":
        try:
            pretty = json.dumps(json.loads(text), ensure_ascii=False, indent=2)
        except ValueError:
            pretty = text
        lines = pretty.split("\n")
        blocks = [block("\n".join(lines[i:i + LOG_LINES]), "```json\n" + "\n".join(lines[i:i + LOG_LINES]) + "\n```",
                        "code") for i in range(0, len(lines), LOG_LINES) if "\n".join(lines[i:i + LOG_LINES]).strip()]
    else:
        blocks = [block(p.strip()) for p in re.split(r"\n\s*\n", text.replace("\r\n", "\n")) if p.strip()]
    return [page_record(1, blocks)]


def delimited_pages(path, kind):
    import csv
    import io

    text = decode_text(read_bytes(path))
    if kind == "tsv":
        delimiter = "\t"
    else:
        sample = "\n".join(text.splitlines()[:5])
        delimiter = max(("\t", ";", ","), key=sample.count) if sample else ","
    rows = list(csv.reader(io.StringIO(text), delimiter=delimiter))
    return [page_record(1, table_blocks(rows))]


def read_member(archive, name):
    info = archive.getinfo(name)
    if info.file_size > MAX_MEMBER_BYTES:
        raise RunnerError(EXIT_BAD_INPUT, "FILE_TOO_LARGE", f"{name} is too large to read")
    return archive.read(info)


def open_package(path):
    import zipfile

    try:
        return zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as exc:
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", f"not a readable Office file: {exc}") from None


def docx_text(element):
    parts = []
    for node in element.iter():
        if node.tag == W + "t" and node.text:
            parts.append(node.text)
        elif node.tag == W + "tab":
            parts.append("\t")
        elif node.tag in (W + "br", W + "cr"):
            parts.append("\n")
    return "".join(parts).strip()


def heading_level(style_name):
    """1-9 for a heading paragraph style ("Heading2", "标题 1", "Title"), else 0."""
    m = re.search(r"(?i)(?:heading|标题)\s*(\d)", style_name)
    if m:
        return max(int(m.group(1)), 1)
    return 1 if style_name.lower() == "title" else 0


def docx_pages(path):
    import xml.etree.ElementTree as ET

    with open_package(path) as archive:
        try:
            root = ET.fromstring(read_member(archive, "word/document.xml"))
        except (KeyError, ET.ParseError) as exc:
            raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", f"word/document.xml cannot be read: {exc}") from None
    body = root.find(W + "body")
    blocks = []
    for child in (body if body is not None else []):
        if child.tag == W + "p":
            text = docx_text(child)
            if not text:
                continue
            style = child.find(f"{W}pPr/{W}pStyle")
            level = heading_level(style.get(W + "val", "") if style is not None else "")
            if level:
                blocks.append(block(text, "#" * level + " " + text, "heading"))
            else:
                blocks.append(block(text))
        elif child.tag == W + "tbl":
            rows = [[docx_text(cell) for cell in row.findall(W + "tc")] for row in child.findall(W + "tr")]
            blocks.extend(table_blocks(rows))
    return [page_record(1, blocks)]


def column_index(ref):
    letters = re.match(r"[A-Z]+", ref or "")
    if not letters:
        return None
    n = 0
    for ch in letters.group(0):
        n = n * 26 + ord(ch) - 64
    return n - 1


def xlsx_sheets(path):
    """[(name, rows)] of an xlsx/xlsm workbook, in workbook order."""
    import posixpath
    import xml.etree.ElementTree as ET

    with open_package(path) as archive:
        names = set(archive.namelist())
        shared = []
        if "xl/sharedStrings.xml" in names:
            for si in ET.fromstring(read_member(archive, "xl/sharedStrings.xml")).iter(S + "si"):
                shared.append("".join(t.text or "" for t in si.iter(S + "t")))
        workbook = ET.fromstring(read_member(archive, "xl/workbook.xml"))
        targets = {}
        if "xl/_rels/workbook.xml.rels" in names:
            for rel in ET.fromstring(read_member(archive, "xl/_rels/workbook.xml.rels")).iter(PKG_REL + "Relationship"):
                target = rel.get("Target", "")
                target = target.lstrip("/") if target.startswith("/") else posixpath.normpath("xl/" + target)
                targets[rel.get("Id")] = target
        sheets = []
        for sheet in workbook.iter(S + "sheet"):
            member = targets.get(sheet.get(R + "id"))
            if member not in names:
                continue
            rows = []
            for row in ET.fromstring(read_member(archive, member)).iter(S + "row"):
                cells = []
                for c in row.iter(S + "c"):
                    index = column_index(c.get("r"))
                    index = len(cells) if index is None else index
                    kind = c.get("t")
                    v = c.find(S + "v")
                    if kind == "s" and v is not None and (v.text or "").isdigit() and int(v.text) < len(shared):
                        value = shared[int(v.text)]
                    elif kind == "inlineStr":
                        value = "".join(t.text or "" for t in c.iter(S + "t"))
                    elif kind == "b" and v is not None:
                        value = "TRUE" if v.text == "1" else "FALSE"
                    else:
                        value = v.text if v is not None and v.text else ""
                    if index < 16384:
                        cells.extend([""] * (index + 1 - len(cells)))
                        cells[index] = value
                rows.append(cells)
            sheets.append((sheet.get("name") or f"Sheet{len(sheets) + 1}", rows))
    return sheets


def sheets_from_json(path):
    try:
        value = json.loads(read_bytes(path).decode("utf-8"))
    except (OSError, ValueError) as exc:
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", f"sheets file cannot be read: {exc}") from None
    if not isinstance(value, list):
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", "sheets file is not a list of sheets")
    return [(str(s.get("name", "")), [[str(c) for c in r] for r in s.get("rows", []) if isinstance(r, list)])
            for s in value if isinstance(s, dict)]


def workbook_pages(sheets, selection):
    pages = []
    for number, (name, rows) in enumerate(sheets, start=1):
        if selection is not None and number not in selection:
            continue
        blocks = [block(name, "## " + name, "heading", section_key=name)] + table_blocks(rows)
        for b in blocks:
            b["section_key"] = name
        pages.append(page_record(number, blocks, label=name))
    return pages


def transcribe(args, config, folder, events):
    source = args.input
    kind = os.path.splitext(source)[1].lower().lstrip(".")
    started = time.monotonic()
    selection = parse_page_selection(args.pages)
    if kind in ("txt", "log", "md", "markdown", "json"):
        pages = text_pages(source, kind)
    elif kind in ("csv", "tsv"):
        pages = delimited_pages(source, kind)
    elif kind == "docx":
        pages = docx_pages(source)
    elif kind in ("xlsx", "xlsm"):
        import xml.etree.ElementTree as ET

        try:
            pages = workbook_pages(xlsx_sheets(source), selection)
        except (KeyError, ET.ParseError) as exc:
            raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", f"workbook cannot be read: {exc}") from None
    elif kind == "xls":
        if not args.sheets_json:
            raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE",
                              "legacy .xls workbooks are read by the application; its sheets could not be read")
        pages = workbook_pages(sheets_from_json(args.sheets_json), selection)
    else:
        raise RunnerError(EXIT_BAD_INPUT, "UNSUPPORTED_INPUT", f"not an office or text file: {os.path.basename(source)}")
    # Nothing is rendered here: the pages are announced as they are done.
    total = len(pages)
    for page in pages:
        events.emit("page_done", page=page["page"], total=total,
                    elapsed_ms=int((time.monotonic() - started) * 1000))
    return pages


if __name__ == "__main__":
    sys.exit(main("office-parsing", "Transcribe an office or text file", transcribe))
