"""The readers of the office runner (office_runner.py, which describes
them): text, Markdown, JSON, logs, CSV/TSV, Word and Excel files into pages
of blocks."""

import errno
import itertools
import os
import sys
import time

# The engine's root. No pathlib, and the readers of each kind are imported
# where they are used: every start costs a small file more than its work.
sys.path.insert(0, os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..")))

from core.basics import errors, jsonlite  # noqa: E402
from core.intake.transcribe import (EXIT_BAD_INPUT, RunnerError, block, main, markdown_block,  # noqa: E402
                             page_record, parse_page_selection)

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
TABLE_ROWS = 50
LOG_LINES = 40
# JSON up to this size (decoded) is parsed and pretty-printed; larger JSON
# is taken line by line, so parsing never holds a huge document.
JSON_PRETTY_MAX_BYTES = 8 * 1024 * 1024
# A text file up to this size that is valid UTF-8 is read as it stands.
OWN_DECODING_MAX_BYTES = 1024 * 1024
# An archive member larger than this is not read (a "zip bomb" guard).
MAX_MEMBER_BYTES = 256 * 1024 * 1024
# The cells a delimited table may deliver, every row padded to the widest
# counted: as many per byte of its file, and at least the floor; the bound
# of the application's decoders for a sheet set (native_doc/sheet_builder.h),
# which real tables stay far below.
CELLS_PER_FILE_BYTE = 16
MIN_CELL_BOUND = 2_000_000


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def decoder_tool():
    from core.intake import bounded_tool

    tool = bounded_tool.bundled("TS_SHEETS", "ts-sheets")
    if not tool:
        raise RunnerError(EXIT_BAD_INPUT, "DECODER_MISSING",
                          "the decoder tool ts-sheets was not found (TS_SHEETS is not set, nor is it on PATH)")
    return tool


# ts-sheets' exit status when it could not write its result; a file size
# limit (ulimit -f) ends it with SIGXFSZ (25) instead.
DECODER_OUTPUT_FAILED = 3
OUTPUT_TOO_LARGE_SIGNAL = 25


def run_decoder(mode, source, target):
    """Runs ``ts-sheets MODE SOURCE`` with its output going to ``target`` in
    the run folder, bounded by the size of the source; its failure becomes a
    RunnerError carrying the decoder's reason, or WriteFailed naming the run
    folder when the output could not be written (its reason comes through a
    pipe, so a full disk cannot swallow it)."""
    from core.intake import bounded_tool

    tool = decoder_tool()
    place = "运行文件夹 " + os.path.dirname(os.path.abspath(target))
    # Made here, so that a failed start can only mean the tool.
    with errors.writing(place):
        os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666))
    try:
        done = bounded_tool.run("ts-sheets", [tool, mode, str(source)], source,
                                os.path.getsize(source) / (1024 * 1024), output=target)
    except OSError as exc:
        remove(target)
        raise RunnerError(EXIT_BAD_INPUT, "DECODER_MISSING", f"the decoder tool {tool} cannot run: {exc}") from None
    except bounded_tool.ToolLimit:
        remove(target)
        raise
    if done.code != 0:
        remove(target)
        reason = " ".join(done.errors.split())
        if done.code == DECODER_OUTPUT_FAILED:
            raise errors.write_failed(place, reason or f"exit status {done.code}")
        if done.code == -OUTPUT_TOO_LARGE_SIGNAL:
            raise errors.write_failed(place, os.strerror(errno.EFBIG))
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE",
                          reason or f"the decoder tool failed (exit status {done.code})")


class Decoded:
    """A text file as the application's decoders read it: the tool's UTF-8
    output, or the source itself when it is a small file of valid UTF-8
    (whose decoding the tool gives back unchanged, less a leading byte-order
    mark): that saves a small file the tool's start."""

    def __init__(self, path, encoding="utf-8"):
        self.path = path
        self.encoding = encoding

    @classmethod
    def own_utf8(cls, source):
        """The source read as it stands, or None when the tool must decode it."""
        try:
            with open(source, "rb") as f:
                raw = f.read(OWN_DECODING_MAX_BYTES + 1)
            if len(raw) > OWN_DECODING_MAX_BYTES:
                return None
            raw.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            return None
        return cls(source, "utf-8-sig" if raw.startswith(b"\xef\xbb\xbf") else "utf-8")

    def open(self):
        # "\r\n" and "\r" end lines as "\n" does.
        return open(self.path, encoding=self.encoding, errors="replace", newline=None)

    def lines(self, keep_ends=False):
        """The lines, read a piece at a time; the end is dropped unless
        ``keep_ends``."""
        with self.open() as f:
            for line in f:
                yield line[:-1] if not keep_ends and line.endswith("\n") else line


def paragraphs(lines):
    """The runs of lines between blank ones, each joined by line breaks."""
    run = []
    for line in lines:
        if line.strip():
            run.append(line)
        elif run:
            yield "\n".join(run)
            run = []
    if run:
        yield "\n".join(run)


def chunks(lines, size):
    """Consecutive groups of ``size`` lines, each joined by line breaks."""
    it = iter(lines)
    while group := list(itertools.islice(it, size)):
        yield "\n".join(group)


def json_lines(text):
    """The lines of a JSON file pretty-printed with an indent of 2 (the
    file's own lines when it is large or no valid JSON)."""
    import json

    if os.path.getsize(text.path) <= JSON_PRETTY_MAX_BYTES:
        try:
            with text.open() as f:
                value = json.loads(f.read())
        except (ValueError, RecursionError):
            pass
        else:
            pending = ""
            for piece in json.JSONEncoder(ensure_ascii=False, indent=2).iterencode(value):
                *done, pending = (pending + piece).split("\n")
                yield from done
            yield pending
            return
    yield from text.lines()


def text_blocks(text, kind):
    if kind in ("md", "markdown"):
        for chunk in paragraphs(text.lines()):
            yield markdown_block(chunk)
    elif kind == "log":
        for chunk in chunks(text.lines(), LOG_LINES):
            chunk = chunk.strip("\n")
            if chunk.strip():
                yield block(chunk, "```\n" + chunk + "\n```", "code")
    elif kind == "json":
        for chunk in chunks(json_lines(text), LOG_LINES):
            if chunk.strip():
                yield block(chunk, "```json\n" + chunk + "\n```", "code")
    else:
        for p in paragraphs(text.lines()):
            yield block(p.strip())


def choose_delimiter(sample):
    """The application's choice: tab, semicolon or comma, from the first
    five lines."""
    tabs, commas, semicolons = sample.count("\t"), sample.count(","), sample.count(";")
    if tabs >= 2 and tabs > commas:
        return "\t"
    if semicolons >= 3 and semicolons > 2 * commas:
        return ";"
    return ","


def table_blocks(rows, width=None):
    """Markdown table blocks of at most TABLE_ROWS rows, the first filled row
    repeated as the header of each and every row padded to ``width`` (by
    default the longest filled row); blank rows are left out. Given a width,
    ``rows`` is read once, one block's rows at a time."""
    filled = ([str(c) for c in r] for r in rows if any(str(c).strip() for c in r))
    if width is None:
        kept = list(filled)
        width = max((len(r) for r in kept), default=0)
        filled = iter(kept)
    header = next(filled, None)
    if header is None:
        return
    pad = lambda r: r + [""] * (width - len(r))  # noqa: E731
    cell = lambda c: c.replace("|", "\\|").replace("\n", " ")  # noqa: E731
    header = pad(header)
    part = [pad(r) for r in itertools.islice(filled, TABLE_ROWS)]
    while True:
        md = ["| " + " | ".join(cell(c) for c in header) + " |", "|" + "---|" * width]
        md += ["| " + " | ".join(cell(c) for c in r) + " |" for r in part]
        text = "\n".join("\t".join(r).strip() for r in [header] + part)
        yield block(text, "\n".join(md), "table")
        part = [pad(r) for r in itertools.islice(filled, TABLE_ROWS)]
        if not part:
            return


def delimited_blocks(text, kind, file_bytes):
    import csv

    if kind == "tsv":
        delimiter = "\t"
    else:
        delimiter = choose_delimiter("\n".join(itertools.islice(text.lines(), 5)))
    rows = lambda: csv.reader(text.lines(keep_ends=True), delimiter=delimiter)  # noqa: E731
    # Two passes over the file: the width first, then the blocks. A few long
    # records would make every short one as wide as they are, so the cells
    # that makes are weighed against the file's size before any is written.
    filled, width = 0, 0
    for r in rows():
        if any(c.strip() for c in r):
            filled += 1
            width = max(width, len(r))
    check_padded_cells(filled * width, file_bytes, "无法读取表格文件")
    yield from table_blocks(rows(), width)


def check_padded_cells(cells, file_bytes, failure):
    """Refuses a file whose tables, every row padded to the widest, would
    make more cells than its size allows."""
    bound = max(MIN_CELL_BOUND, CELLS_PER_FILE_BYTE * file_bytes)
    if cells > bound:
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE",
                          f"{failure}: 单元格与合并区域过多（合计超过 {bound} 个："
                          f"上限为文件每字节 {CELLS_PER_FILE_BYTE} 个，至少 {MIN_CELL_BOUND} 个）")


def text_pages(source, kind, folder):
    """The one page of a text file; its blocks go to a spool as they are
    made."""
    text = Decoded.own_utf8(source)
    decoded = None
    if text is None:
        decoded = os.path.join(folder.path, "_decoded.txt")
        run_decoder("text", source, decoded)
        text = Decoded(decoded)
    spool = folder.spool(1)
    try:
        if kind in ("csv", "tsv"):
            made = delimited_blocks(text, kind, os.path.getsize(source))
        else:
            made = text_blocks(text, kind)
        for b in made:
            spool.append(b)
    except BaseException:
        spool.close()
        remove(spool.path)
        raise
    finally:
        if decoded:
            remove(decoded)
    spool.close()
    return [page_record(1, spool)]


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
    import re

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
    cells = 0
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
            filled = [r for r in rows if any(c.strip() for c in r)]
            cells += len(filled) * max((len(r) for r in filled), default=0)
            check_padded_cells(cells, os.path.getsize(path), "无法读取 Word 文件")
            blocks.extend(table_blocks(filled))
    return [page_record(1, blocks)]


def sheets_from_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = jsonlite.load(f)
    except (OSError, ValueError) as exc:
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", f"sheets file cannot be read: {exc}") from None
    if not isinstance(value, list):
        raise RunnerError(EXIT_BAD_INPUT, "UNREADABLE_FILE", "sheets file is not a list of sheets")
    return [(str(s.get("name", "")), [[str(c) for c in r] for r in s.get("rows", []) if isinstance(r, list)])
            for s in value if isinstance(s, dict)]


def workbook_sheets(args, source, folder):
    """[(name, rows)]: the sheets file the application wrote, else the
    decoder tool's reading of the workbook."""
    if args.sheets_json:
        return sheets_from_json(args.sheets_json)
    target = os.path.join(folder.path, "_sheets.json")
    run_decoder("sheets", source, target)
    try:
        return sheets_from_json(target)
    finally:
        remove(target)


def workbook_pages(sheets, selection):
    pages = []
    for number, (name, rows) in enumerate(sheets, start=1):
        if selection is not None and number not in selection:
            continue
        blocks = [block(name, "## " + name, "heading", section_key=name), *table_blocks(rows)]
        for b in blocks:
            b["section_key"] = name
        pages.append(page_record(number, blocks, label=name))
    return pages


def transcribe(args, config, folder, events):
    source = args.input
    kind = os.path.splitext(source)[1].lower().lstrip(".")
    started = time.monotonic()
    selection = parse_page_selection(args.pages)
    if kind in ("txt", "log", "md", "markdown", "json", "csv", "tsv"):
        pages = text_pages(source, kind, folder)
    elif kind == "docx":
        pages = docx_pages(source)
    elif kind in ("xlsx", "xlsm", "xls"):
        pages = workbook_pages(workbook_sheets(args, source, folder), selection)
    else:
        raise RunnerError(EXIT_BAD_INPUT, "UNSUPPORTED_INPUT", f"not an office or text file: {os.path.basename(source)}")
    # Nothing is rendered here: the pages are announced as they are done.
    total = len(pages)
    for page in pages:
        events.emit("page_done", page=page["page"], total=total,
                    elapsed_ms=int((time.monotonic() - started) * 1000))
    return pages


def run():
    """The runner's whole run; its exit status."""
    return main("office-parsing", "Transcribe an office or text file", transcribe)
