"""Reading order of a PDF page's text layer.

``pdftotext -layout`` keeps the physical layout: columns of running text
come out side by side, line by line. A page whose layout text holds long
runs of text side by side on several lines is looked at again from its word
boxes (``pdftotext -tsv``): the page is cut into horizontal bands of one
column structure; a band whose columns all hold running text is read column
after column, any other band (single-column text, a table, a form, a party
block of labelled fields, cells of text whose row gaps stand level) row by
row, cells on one baseline on one line. A page with no band of text columns
keeps its layout text as it is.

Sizes are measured in the page's text height (the median word box height),
so that they hold whatever the font size.
"""

import math
import re
import statistics

# Gutters between columns and between table cells are at least this many
# text heights wide.
GUTTER = 1.0
# Running text: a column's lines hold at least this many characters and
# fill at least this share of the column's width (medians).
PROSE_CHARS = 12
PROSE_FILL = 0.6
# An empty stretch across the page this many text heights high ends a band.
BAND_GAP = 2.0
# A band is read column after column only with this many lines, and only
# when the open gaps between its lines (wider than this share of the text
# height) do not all stand level across its columns, as table rows do.
MIN_BAND_LINES = 4
SPACED_OUT = 0.6
# A line gap this many text heights wider than the usual one ends a paragraph.
PARAGRAPH_GAP = 0.6
# A column whose last line fills less of its width ends a paragraph there.
FULL_LINE = 0.8
# A column of lines that mostly start with a label of a few words is a list
# of fields (a party block), not running text.
LABEL = re.compile(r"[^\s:：]{1,12}(?: [^\s:：]+){0,2}[:：]")
FIELD_SHARE = 0.5
# Layout text: runs of text apart by two spaces or more stand side by side;
# a page with this many lines of two long runs may hold columns.
LAYOUT_GAP = re.compile(" {2,}")
LAYOUT_LINES = 3


class Piece:
    """One line of pdftotext's text flow: words on one baseline of one
    block (pdftotext ends a line at a gutter and at a table cell's edge)."""

    def __init__(self, words):
        self.words = [w[4] for w in words]
        self.x0 = min(w[0] for w in words)
        self.y0 = min(w[1] for w in words)
        self.x1 = max(w[2] for w in words)
        self.y1 = max(w[3] for w in words)

    @property
    def text(self):
        return " ".join(self.words)

    @property
    def chars(self):
        return sum(len(w) for w in self.words)


def may_have_columns(layout_text):
    """Whether the layout text of a page has enough lines holding two runs
    of text side by side, each as long as a line of running text, to be
    worth reading again from its word boxes."""
    wide = 0
    for line in layout_text.splitlines():
        runs = [r for r in LAYOUT_GAP.split(line.strip()) if len(r) - r.count(" ") >= PROSE_CHARS]
        if len(runs) >= 2:
            wide += 1
            if wide >= LAYOUT_LINES:
                return True
    return False


def parse_tsv(tsv):
    """{page: [line, ...]} from ``pdftotext -tsv`` output, each line a list
    of words (x0, y0, x1, y1, text) in page points, top down."""
    pages = {}
    line = None
    for row in tsv.splitlines()[1:]:
        cells = row.split("\t", 11)
        if len(cells) < 12:
            continue
        if cells[0] == "4" and cells[1].isdigit():
            line = []
            pages.setdefault(int(cells[1]), []).append(line)
        elif cells[0] == "5" and line is not None and cells[11].strip():
            try:
                x, y, w, h = float(cells[6]), float(cells[7]), float(cells[8]), float(cells[9])
            except ValueError:
                continue
            if math.isfinite(x + y + w + h):
                line.append((x, y, x + w, y + h, cells[11]))
    return {page: [l for l in lines if l] for page, lines in pages.items()}


def pieces(lines):
    return [Piece(sorted(line, key=lambda w: w[0])) for line in lines]


def slices(items):
    """Pieces grouped where their heights overlap, top down."""
    out = []
    for p in sorted(items, key=lambda p: p.y0):
        if out and p.y0 < max(q.y1 for q in out[-1]):
            out[-1].append(p)
        else:
            out.append([p])
    return out


def union(spans, min_gap):
    """The extents of ``spans`` (x0, x1) joined where less than ``min_gap``
    apart: sorted, disjoint [x0, x1] lists."""
    out = []
    for x0, x1 in sorted(spans):
        if out and x0 - out[-1][1] < min_gap:
            out[-1][1] = max(out[-1][1], x1)
        else:
            out.append([x0, x1])
    return out


def gutters(extents):
    return [(a[1], b[0]) for a, b in zip(extents, extents[1:])]


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


class Band:
    """Pieces of one column structure: ``extents`` are the spans its
    pieces cover, apart by gutters of at least GUTTER text heights (one
    span a column, or a table column)."""

    def __init__(self, piece_slice, unit):
        self.min_gap = GUTTER * unit
        self.items = list(piece_slice)
        self.extents = union(((p.x0, p.x1) for p in self.items), self.min_gap)
        self.bottom = max(p.y1 for p in self.items)

    def add(self, piece_slice):
        """Takes the slice when it continues the band's column structure:
        the band's gutters stay open, every gutter of the slice falls on
        one of them, and every piece of it lies in one of the band's
        columns (a page number in the gutter does not). A band of one
        column turns into columns only when all of it lies in the first
        one (a column that starts higher than its neighbour): a title or a
        date above the columns starts a band of its own."""
        own = union(((p.x0, p.x1) for p in piece_slice), self.min_gap)
        merged = union(self.extents + own, self.min_gap)
        before, after = gutters(self.extents), gutters(merged)
        if not after:
            fits = not before and len(own) == 1
        elif not before:
            fits = self.extents[0][1] <= after[0][0] and all(any(overlaps(g, m) for m in after) for g in gutters(own))
        else:
            fits = (all(any(overlaps((p.x0, p.x1), e) for e in self.extents) for p in piece_slice) and
                    all(any(overlaps(g, m) for m in after) for g in before + gutters(own)))
        if fits:
            self.items += piece_slice
            self.extents = merged
            self.bottom = max(self.bottom, max(p.y1 for p in piece_slice))
        return fits

    def columns(self):
        """The band's pieces by the span they lie in, left to right."""
        cols = [[] for _ in self.extents]
        for p in self.items:
            cols[next(i for i, e in enumerate(self.extents) if e[0] <= p.x0 and p.x1 <= e[1])].append(p)
        return cols


def bands(items, unit):
    """Pieces cut into horizontal bands of one column structure, top down;
    an empty stretch across the page higher than BAND_GAP ends a band too
    (a caption or a footer below the columns)."""
    out = []
    for s in slices(items):
        if not (out and min(p.y0 for p in s) - out[-1].bottom <= BAND_GAP * unit and out[-1].add(s)):
            out.append(Band(s, unit))
    return out


def rows(items):
    """Pieces grouped into lines, top down: those sharing at least half
    their height stand on one line, left to right."""
    out = []
    for p in sorted(items, key=lambda p: ((p.y0 + p.y1) / 2, p.x0)):
        if out:
            first = out[-1][0]
            shared = min(first.y1, p.y1) - max(first.y0, p.y0)
            if shared >= 0.5 * min(first.y1 - first.y0, p.y1 - p.y0):
                out[-1].append(p)
                continue
        out.append([p])
    return [sorted(r, key=lambda p: (p.x0, p.y0)) for r in out]


def is_fields(lines):
    """Whether most lines start with a label ("Address:", "地址："): a party
    block or a form, not running text."""
    labelled = sum(1 for r in lines if LABEL.match(" ".join(p.text for p in r)))
    return labelled > FIELD_SHARE * len(lines)


def is_prose(col):
    width = max(p.x1 for p in col) - min(p.x0 for p in col)
    if width <= 0:
        return False
    lines = rows(col)
    if is_fields(lines):
        return False
    chars = statistics.median(sum(p.chars for p in r) for r in lines)
    fill = statistics.median((max(p.x1 for p in r) - min(p.x0 for p in r)) / width for r in lines)
    return chars >= PROSE_CHARS and fill >= PROSE_FILL


def open_gaps(col):
    """The spans (bottom, top) between the column's lines where the space is
    wider than SPACED_OUT of the lower line's height."""
    lines = rows(col)
    out = []
    for above, below in zip(lines, lines[1:]):
        bottom, top = max(p.y1 for p in above), min(p.y0 for p in below)
        if top - bottom > SPACED_OUT * (max(p.y1 for p in below) - top):
            out.append((bottom, top))
    return out


def rows_line_up(cols):
    """Whether every column's open gaps stand at the heights of open gaps in
    every other column: rows of a table of long cells, not running text."""
    gaps = [open_gaps(c) for c in cols]
    return all(gaps) and all(any(overlaps(g, h) for h in other) for mine in gaps for other in gaps for g in mine)


def text_columns(band):
    """The band's columns when it holds running text side by side, else None."""
    cols = band.columns()
    if len(cols) < 2 or len(rows(band.items)) < MIN_BAND_LINES:
        return None
    return cols if all(is_prose(c) for c in cols) and not rows_line_up(cols) else None


def paragraph_lines(items):
    """The text lines of pieces read as one region, with an empty line
    where the gap to the next line is wider than the usual line gap."""
    lines = rows(items)
    tops = [min(p.y0 for p in r) for r in lines]
    bottoms = [max(p.y1 for p in r) for r in lines]
    heights = [b - t for t, b in zip(tops, bottoms)]
    spaces = [tops[i + 1] - bottoms[i] for i in range(len(lines) - 1)]
    usual = statistics.median(spaces) if spaces else 0
    out = []
    for i, r in enumerate(lines):
        if i and spaces[i - 1] - usual > PARAGRAPH_GAP * heights[i]:
            out.append("")
        out.append(" ".join(p.text for p in r))
    return out


def ends_paragraph(col):
    width = max(p.x1 for p in col) - min(p.x0 for p in col)
    last = rows(col)[-1]
    return max(p.x1 for p in last) - min(p.x0 for p in col) < FULL_LINE * width


def runs_across(words):
    """Whether the page's text runs left to right: its longer words are
    wider than tall (turned or vertical text is left to the layout text)."""
    longer = [w for w in words if len(w[4]) >= 3]
    across = sum(1 for w in longer if w[2] - w[0] > w[3] - w[1])
    return across >= 0.8 * len(longer)


def page_text(lines):
    """The text of a page's word lines in reading order, paragraphs parted
    by an empty line; None when the page has no columns of running text
    side by side (its layout text reads as well)."""
    words = [w for line in lines for w in line]
    if not words or not runs_across(words):
        return None
    unit = statistics.median(w[3] - w[1] for w in words)
    if unit <= 0:
        return None
    out = []
    reordered = False
    for band in bands(pieces(lines), unit):
        cols = text_columns(band)
        if out:
            out.append("")
        if cols is None:
            out += paragraph_lines(band.items)
            continue
        reordered = True
        for i, col in enumerate(cols):
            if i and ends_paragraph(cols[i - 1]):
                out.append("")
            out += paragraph_lines(col)
    return "\n".join(out) + "\n" if reordered else None


def in_reading_order(texts, word_lines):
    """``texts`` ({page: layout text}) with every page that holds columns of
    running text side by side read again in reading order; ``word_lines``
    takes the page numbers to read again and gives {page: word lines}."""
    wanted = sorted(n for n, text in texts.items() if may_have_columns(text))
    if not wanted:
        return texts
    lines = word_lines(wanted)
    out = dict(texts)
    for n in wanted:
        text = page_text(lines.get(n, []))
        if text is not None:
            out[n] = text
    return out
