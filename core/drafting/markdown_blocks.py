"""The content the engine renders into documents: Markdown read into
blocks, and the ``table_rows`` of a deliverable read into a grid.

``parse_blocks(text)`` gives, in order, tuples of one of these forms:

- ("heading", level 1-6, text)
- ("paragraph", text): one line (legal text keeps its line breaks: "此致"
  and the court's name are two paragraphs)
- ("list_item", depth, marker, text): "-", "*" or "+" items get the marker
  "•", numbered items keep their number as written ("1." or "1)"); depth
  counts two spaces (or one tab) of indentation per level
- ("quote", text): lines beginning with ">"
- ("table", header cells, rows of cells): a pipe table, which needs its
  separator line (``|---|:---:|``) right under the header

Fenced code is kept as paragraphs of its lines; horizontal rules and HTML
comments are left out. ``inline_spans(text)`` splits a line into
(text, bold, italic) spans: ``***x***``, ``**x**``, ``__x__``, ``*x*``,
``_x_`` (not inside a word), ``\\*`` escapes, links as their text and
inline code as plain text.

``table_rows_grid(value)`` reads ``table_rows``: a list of objects gives
columns from their keys, known keys (``EVIDENCE_COLUMNS``: 序号, 证据名称,
证据来源, 证明目的, 页码, 备注, each under English or Chinese names) first
under their Chinese labels, other keys after them as written; a list of
lists gives its first row as the header.
"""

import json
import re

_HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
_BULLET = re.compile(r"^([ \t]*)[-*+]\s+(.*)$")
_NUMBERED = re.compile(r"^([ \t]*)(\d{1,9}[.)])\s+(.*)$")
_RULE = re.compile(r"^ {0,3}([-*_])(\s*\1){2,}\s*$")
_FENCE = re.compile(r"^ {0,3}(```|~~~)")
_TABLE_SEPARATOR = re.compile(r"^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$")

_INLINE = re.compile(
    r"\*\*\*(?P<bi>.+?)\*\*\*"
    r"|\*\*(?P<b1>.+?)\*\*"
    r"|__(?P<b2>.+?)__"
    r"|\*(?P<i1>[^\s*](?:.*?[^\s*])??)\*"
    r"|(?<![0-9A-Za-z])_(?P<i2>[^\s_](?:.*?[^\s_])??)_(?![0-9A-Za-z])"
    r"|`(?P<code>[^`]+)`"
    r"|!?\[(?P<link>[^\]]*)\]\([^)]*\)"
)
_ESCAPABLE = "\\`*_{}[]()#+-.!|>~"
_ESCAPE_BASE = 0xF0000  # private-use characters stand in for escaped ones


def _hide_escapes(text):
    return re.sub(r"\\([\\`*_{}\[\]()#+\-.!|>~])", lambda m: chr(_ESCAPE_BASE + _ESCAPABLE.index(m.group(1))), text)


_SHOWN = {_ESCAPE_BASE + i: c for i, c in enumerate(_ESCAPABLE)}


def _show_escapes(text):
    return text.translate(_SHOWN)


def inline_spans(text):
    """[(text, bold, italic)] of one line; empty spans are left out."""
    text = _hide_escapes(text)
    spans, pos = [], 0
    for m in _INLINE.finditer(text):
        if m.start() > pos:
            spans.append((text[pos:m.start()], False, False))
        if m.group("bi") is not None:
            spans.append((m.group("bi"), True, True))
        elif m.group("b1") is not None or m.group("b2") is not None:
            spans.append((m.group("b1") if m.group("b1") is not None else m.group("b2"), True, False))
        elif m.group("i1") is not None or m.group("i2") is not None:
            spans.append((m.group("i1") if m.group("i1") is not None else m.group("i2"), False, True))
        else:
            spans.append((m.group("code") if m.group("code") is not None else m.group("link"), False, False))
        pos = m.end()
    if pos < len(text):
        spans.append((text[pos:], False, False))
    return [(_show_escapes(t), b, i) for t, b, i in spans if t]


def plain_text(text):
    """The text of a line without its inline markup."""
    return "".join(t for t, _b, _i in inline_spans(text))


def split_cells(line):
    """The cells of one pipe-table line, trimmed (escaped pipes kept)."""
    hidden = _hide_escapes(line.strip())
    if hidden.startswith("|"):
        hidden = hidden[1:]
    if hidden.endswith("|"):
        hidden = hidden[:-1]
    return [_show_escapes(c).strip() for c in hidden.split("|")]


def _join(lines):
    return "".join(line.strip() for line in lines)


def _depth(indent):
    return min(len(indent.replace("\t", "  ")) // 2, 6)


def _is_table_start(lines, i):
    return ("|" in lines[i] and i + 1 < len(lines) and "|" in lines[i + 1] + lines[i]
            and _TABLE_SEPARATOR.match(lines[i + 1]) is not None and "-" in lines[i + 1])


def parse_blocks(text):
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    blocks, i = [], 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or line.strip().startswith("<!--"):
            i += 1
        elif _FENCE.match(line):
            i += 1
            while i < len(lines) and not _FENCE.match(lines[i]):
                if lines[i].strip():
                    blocks.append(("paragraph", lines[i].strip()))
                i += 1
            i += 1
        elif _is_table_start(lines, i):
            header, rows = split_cells(line), []
            i += 2
            while i < len(lines) and "|" in lines[i] and lines[i].strip():
                rows.append(split_cells(lines[i]))
                i += 1
            blocks.append(("table", header, rows))
        elif (m := _HEADING.match(line)):
            blocks.append(("heading", len(m.group(1)), m.group(2)))
            i += 1
        elif _RULE.match(line):
            i += 1
        elif (m := _BULLET.match(line)):
            blocks.append(("list_item", _depth(m.group(1)), "•", m.group(2).strip()))
            i += 1
        elif (m := _NUMBERED.match(line)):
            blocks.append(("list_item", _depth(m.group(1)), m.group(2), m.group(3).strip()))
            i += 1
        elif line.lstrip().startswith(">"):
            quoted = []
            while i < len(lines) and lines[i].lstrip().startswith(">"):
                quoted.append(lines[i].lstrip()[1:])
                i += 1
            blocks.append(("quote", _join(quoted)))
        else:
            blocks.append(("paragraph", line.strip()))
            i += 1
    return blocks


# Known table_rows keys in column order, each with its Chinese label.
EVIDENCE_COLUMNS = [
    (("no", "index", "seq", "序号"), "序号"),
    (("name", "evidence_name", "title", "证据名称"), "证据名称"),
    (("source", "evidence_source", "证据来源"), "证据来源"),
    (("purpose", "proof_purpose", "证明目的", "证明内容"), "证明目的"),
    (("pages", "page", "page_range", "页码"), "页码"),
    (("note", "remark", "备注"), "备注"),
]


def column_label(key):
    for aliases, label in EVIDENCE_COLUMNS:
        if key in aliases:
            return label
    return key


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False)


def table_rows_grid(table_rows):
    """(header, rows) of a table_rows value, or None when it holds no table."""
    if not isinstance(table_rows, list) or not table_rows:
        return None
    if all(isinstance(r, list) for r in table_rows):
        grid = [[cell_text(c) for c in r] for r in table_rows]
        return grid[0], grid[1:]
    if not all(isinstance(r, dict) for r in table_rows):
        return None
    known = [label for _aliases, label in EVIDENCE_COLUMNS]
    labels = [label for label in known if any(column_label(k) == label for r in table_rows for k in r)]
    for r in table_rows:
        labels.extend(k for k in r if column_label(k) not in labels and k not in labels)
    rows = []
    for r in table_rows:
        cells = {}
        for k, v in r.items():
            cells.setdefault(column_label(k), cell_text(v))
        rows.append([cells.get(label, "") for label in labels])
    return labels, rows
