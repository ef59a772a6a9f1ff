"""Reading order of a PDF page's text layer.

``pdftotext -layout`` keeps the physical layout: columns of running text
come out side by side, line by line. A page whose layout text holds runs of
text side by side on several lines is looked at again from its lines and
word boxes (``ts-pdf-words``: poppler's text flow, as ``pdftotext -tsv``
lists it): the page is cut into horizontal bands of one column structure; a
band whose columns all hold running text is read column after column, and
so is a band of columns of short entries (an index, a glossary, a list)
whose lines do not step together across the gutter as a table's cells do.
Any other band (single-column text, a table, a form, a party block of
labelled fields, cells of text whose row gaps stand level) is read row by
row, cells on one baseline on one line. A page with no band read column
after column keeps its layout text as it is.

Sizes are measured in the page's text height (the median word box height),
so that they hold whatever the font size.
"""

import re
import statistics
import struct
from array import array
from functools import cached_property
from itertools import compress
from operator import attrgetter, gt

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
# Columns of short entries hold at least this many lines each, set so close
# that the lines cover this share of the column's height (not headings in a
# margin). Two neighbouring columns step together as a table's cells when
# this share of the shorter one's lines face a line of the other, and this
# share of those facing each other stand in step: at the offset most of
# them share, within this many text heights.
LIST_LINES = 6
LIST_FILL = 0.3
FACING_SHARE = 0.5
STEP_SHARE = 0.9
STEP = 0.15
# Layout text: runs of text apart by two spaces or more stand side by side;
# a page with this many lines of two long runs, or LIST_LINES lines of two
# runs of any length or of one run far from the left, may hold columns.
LAYOUT_GAP = re.compile(" {2,}")
LAYOUT_LINES = 3
# Pages are read a stretch at a time (see in_reading_order): the first
# stretch this long, the first read from word boxes alone four times as
# long, each after it four times as long as the one before.
FIRST_STRETCH = 8
GROWTH = 4


class Piece:
    """One line of poppler's text flow: words on one baseline of one block
    (poppler ends a line at a gutter and at a table cell's edge), its box
    and its text, words left to right; or a line of such pieces (rows)."""

    __slots__ = ("x0", "y0", "x1", "y1", "text", "chars")

    def __init__(self, x0, y0, x1, y1, text, chars):
        self.x0, self.y0, self.x1, self.y1, self.text, self.chars = x0, y0, x1, y1, text, chars

    @staticmethod
    def joined(pieces):
        """Pieces on one line (two or more) as one, left to right."""
        pieces = sorted(pieces, key=attrgetter("x0", "y0"))
        return Piece(min(p.x0 for p in pieces), min(p.y0 for p in pieces), max(p.x1 for p in pieces),
                     max(p.y1 for p in pieces), " ".join(p.text for p in pieces), sum(p.chars for p in pieces))


def may_have_columns(layout_text):
    """Whether the layout text of a page has enough lines holding two runs
    of text side by side, each as long as a line of running text, or
    enough lines of two runs of short entries or of a run that starts past
    a third of the page's width (a column's line on a baseline of its own),
    to be worth reading again from its word boxes."""
    lines = layout_text.splitlines()
    width = max((len(line.rstrip()) for line in lines), default=0)
    wide = short = 0
    for line in lines:
        text = line.strip()
        runs = LAYOUT_GAP.split(text)
        if len(runs) < 2 and not (text and line.index(text[0]) >= width / 3):
            continue
        short += 1
        wide += sum(1 for r in runs if len(r) - r.count(" ") >= PROSE_CHARS) >= 2
        if wide >= LAYOUT_LINES or short >= LIST_LINES:
            return True
    return False


class WordPage:
    """A page's lines as ts-pdf-words gives them (``pieces``) and its words'
    ``widths``, ``heights`` and ``chars`` (character counts)."""

    def __init__(self, pieces, widths, heights, chars):
        self.pieces, self.widths, self.heights, self.chars = pieces, widths, heights, chars

    def unit(self):
        """The median word box height."""
        return statistics.median(self.heights)

    def runs_across(self):
        """Whether the page's text runs left to right: its longer words are
        wider than tall (turned or vertical text is left to the layout text)."""
        longer = [n >= 3 for n in self.chars]
        across = sum(compress(map(gt, self.widths, self.heights), longer))
        return across >= 0.8 * sum(longer)


# A page of ts-pdf-words' output: its number, line, word and text byte
# counts; then the lines' edges (x0, y0, x1, y1) and characters, the words'
# widths, heights and characters (array type codes), and the lines' texts.
PAGE_HEAD = struct.Struct("=4i")
LINE_COLUMNS, WORD_COLUMNS = "ddddi", "ddi"


def parse_words(data):
    """{page: WordPage} from ts-pdf-words' output (bytes), which holds the
    pages poppler could load; output cut short ends at the last whole page."""
    pages = {}
    at = 0
    while at + PAGE_HEAD.size <= len(data):
        number, lines, words, size = PAGE_HEAD.unpack_from(data, at)
        at += PAGE_HEAD.size
        columns = [(kind, lines) for kind in LINE_COLUMNS] + [(kind, words) for kind in WORD_COLUMNS]
        lengths = [array(kind).itemsize * n for kind, n in columns]
        if min(lines, words, size) < 0 or at + sum(lengths) + size > len(data):
            break
        values = []
        for (kind, _), length in zip(columns, lengths):
            values.append(array(kind, data[at:at + length]).tolist())
            at += length
        texts = data[at:at + size].decode("utf-8", "replace").split("\n")[:-1]
        at += size
        if len(texts) == lines:
            xs, ys, x1s, y1s, chars, widths, heights, word_chars = values
            pages[number] = WordPage(list(map(Piece, xs, ys, x1s, y1s, texts, chars)), widths, heights, word_chars)
    return pages


def slices(items):
    """Pieces grouped where their heights overlap, top down."""
    out = []
    bottom = None
    for p in sorted(items, key=attrgetter("y0")):
        if out and p.y0 < bottom:
            out[-1].append(p)
            bottom = max(bottom, p.y1)
        else:
            out.append([p])
            bottom = p.y1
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


class Region:
    """Pieces read together (a band, or one column of it), grouped into
    lines when first asked."""

    def __init__(self, items):
        self.items = items

    @cached_property
    def rows(self):
        return rows(self.items)

    @cached_property
    def lines(self):
        """Each line as one Piece."""
        return [r[0] if len(r) == 1 else Piece.joined(r) for r in self.rows]

    @cached_property
    def boxes(self):
        """(top, bottom) of each line."""
        return [(line.y0, line.y1) for line in self.lines]

    @cached_property
    def fill(self):
        """The share of the region's height its lines cover."""
        boxes = self.boxes
        height = boxes[-1][1] - boxes[0][0]
        return sum(b - t for t, b in boxes) / height if height > 0 else 0

    @cached_property
    def x0(self):
        return min(p.x0 for p in self.items)

    @cached_property
    def width(self):
        return max(p.x1 for p in self.items) - self.x0


class Band:
    """Pieces of one column structure: ``extents`` are the spans its
    pieces cover, apart by gutters of at least GUTTER text heights (one
    span a column, or a table column)."""

    def __init__(self, piece_slice, unit):
        self.unit = unit
        self.min_gap = GUTTER * unit
        self.items = list(piece_slice)
        self.extents = union(((p.x0, p.x1) for p in self.items), self.min_gap)
        self.bottom = max(map(attrgetter("y1"), self.items))

    def add(self, piece_slice):
        """Takes the slice when it continues the band's column structure:
        the band's gutters stay open, every gutter of the slice falls on
        one of them, and every piece of it lies in one of the band's
        columns (a page number in the gutter does not). A band of one
        column turns into columns only when all of it lies in the first
        one (a column that starts higher than its neighbour): a title or a
        date above the columns starts a band of its own."""
        if self.lies_apart(piece_slice):
            self.items += piece_slice
            self.bottom = max(self.bottom, *map(attrgetter("y1"), piece_slice))
            return True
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
            self.bottom = max(self.bottom, *map(attrgetter("y1"), piece_slice))
        return fits

    def lies_apart(self, piece_slice):
        """Whether each piece of the slice lies inside a column of its own:
        the slice then keeps the band as it is (what add finds the long way)."""
        taken = []
        for p in piece_slice:
            for i, (x0, x1) in enumerate(self.extents):
                if x0 <= p.x0 < p.x1 <= x1:
                    break
            else:
                return False
            if i in taken:
                return False
            taken.append(i)
        return True

    @cached_property
    def region(self):
        return Region(self.items)

    @cached_property
    def columns(self):
        """The band's pieces by the span they lie in, left to right."""
        cols = [[] for _ in self.extents]
        for p in self.items:
            for (x0, x1), col in zip(self.extents, cols):
                if x0 <= p.x0 and p.x1 <= x1:
                    col.append(p)
                    break
        return [Region(c) for c in cols]


def bands(items, unit):
    """Pieces cut into horizontal bands of one column structure, top down;
    an empty stretch across the page higher than BAND_GAP ends a band too
    (a caption or a footer below the columns)."""
    out = []
    for s in slices(items):  # each slice's first piece is its highest
        if not (out and s[0].y0 - out[-1].bottom <= BAND_GAP * unit and out[-1].add(s)):
            out.append(Band(s, unit))
    return out


def rows(items):
    """Pieces grouped into lines, top down: those sharing at least half
    their height with a line's first stand on it."""
    out = []
    first = None
    for p in sorted(items, key=lambda p: ((p.y0 + p.y1) / 2, p.x0)):
        span = (p.y0, p.y1)
        if out and facing(first, span):
            out[-1].append(p)
            continue
        out.append([p])
        first = span
    return out


def is_fields(lines):
    """Whether most lines start with a label ("Address:", "地址："): a party
    block or a form, not running text."""
    labelled = sum(1 for line in lines if LABEL.match(line.text))
    return labelled > FIELD_SHARE * len(lines)


def is_prose(col):
    if col.width <= 0:
        return False
    lines = col.lines
    if is_fields(lines):
        return False
    chars = statistics.median(line.chars for line in lines)
    fill = statistics.median((line.x1 - line.x0) / col.width for line in lines)
    return chars >= PROSE_CHARS and fill >= PROSE_FILL


def open_gaps(col):
    """The spans (bottom, top) between the column's lines where the space is
    wider than SPACED_OUT of the lower line's height."""
    boxes = col.boxes
    out = []
    for (_, bottom), (top, below) in zip(boxes, boxes[1:]):
        if top - bottom > SPACED_OUT * (below - top):
            out.append((bottom, top))
    return out


def rows_line_up(cols):
    """Whether every column's open gaps stand at the heights of open gaps in
    every other column: rows of a table of long cells, not running text."""
    gaps = [open_gaps(c) for c in cols]
    return all(gaps) and all(any(overlaps(g, h) for h in other) for mine in gaps for other in gaps for g in mine)


def text_columns(band):
    """The band's columns when it holds running text side by side, else None."""
    cols = band.columns
    if len(cols) < 2 or len(band.region.rows) < MIN_BAND_LINES:
        return None
    return cols if all(is_prose(c) for c in cols) and not rows_line_up(cols) else None


def facing(a, b):
    """Whether two spans (top, bottom) share at least half the height of
    the lower one of them, as pieces on one line do."""
    return min(a[1], b[1]) - max(a[0], b[0]) >= 0.5 * min(a[1] - a[0], b[1] - b[0])


def faces_a_hole(boxes, other):
    """Whether a line of ``boxes`` faces no line of ``other`` while
    ``other`` has lines above and below it: a hole in the other column."""
    return any(other[0][1] <= a[0] and a[1] <= other[-1][0] and not any(facing(a, b) for b in other) for a in boxes)


def in_step(pairs, unit):
    """How many of the line pairs (top, bottom) facing each other stand in
    step: at the offset most of them share (a skewed scan, a smaller type in
    one column), their tops, middles or bottoms within STEP text heights."""
    def near(offsets):
        usual = statistics.median(offsets)
        return [abs(o - usual) <= STEP * unit for o in offsets]
    tops = near([b[0] - a[0] for a, b in pairs])
    middles = near([(b[0] + b[1] - a[0] - a[1]) / 2 for a, b in pairs])
    bottoms = near([b[1] - a[1] for a, b in pairs])
    return sum(1 for t, m, b in zip(tops, middles, bottoms) if t or m or b)


def steps_together(left, right, unit):
    """Whether two neighbouring columns stand as a table's cells: their
    lines face each other in step, and lines face a hole of the other column
    in one of the two only (empty cells), unless the open gaps of both stand
    level (rows of cells of several lines). Columns of entries have
    neither: their lines drift off each other's baselines, or each column's
    groups end at heights of its own."""
    a, b = left.boxes, right.boxes
    pairs = [(x, y) for x in a for y in b if facing(x, y)]
    if len(pairs) < FACING_SHARE * min(len(a), len(b)) or in_step(pairs, unit) < STEP_SHARE * len(pairs):
        return False
    return not (faces_a_hole(a, b) and faces_a_hole(b, a)) or rows_line_up([left, right])


def list_columns(band):
    """The band's columns when it holds columns of short entries side by
    side, else None: every column of LIST_LINES lines or more set close,
    and no two neighbours stepping together as a table's."""
    cols = band.columns
    if len(cols) < 2 or any(len(c.lines) < LIST_LINES or c.fill < LIST_FILL for c in cols):
        return None
    return None if any(steps_together(a, b, band.unit) for a, b in zip(cols, cols[1:])) else cols


def read_bands(items, unit):
    """[(band, its columns to read one after another, or None)] top down.
    Bands of the same number of columns, one under the other and neither
    of running text, are taken as one when they read as columns of entries
    together: groups of an index whose gaps happen to stand level."""
    out = []
    for band in bands(items, unit):
        cols = text_columns(band)
        if cols is None and out and out[-1][2] and len(out[-1][0].extents) == len(band.extents) > 1:
            joined = Band(out[-1][0].items + band.items, unit)
            joined_cols = list_columns(joined)
            if joined_cols is not None:
                out[-1] = (joined, joined_cols, True)
                continue
        out.append((band, cols or list_columns(band), cols is None))
    return [(band, cols) for band, cols, _ in out]


def paragraph_lines(region):
    """The text lines of a region, with an empty line where the gap to the
    next line is wider than the usual line gap."""
    boxes = region.boxes
    spaces = [below[0] - above[1] for above, below in zip(boxes, boxes[1:])]
    usual = statistics.median(spaces) if spaces else 0
    out = []
    for i, line in enumerate(region.lines):
        if i and spaces[i - 1] - usual > PARAGRAPH_GAP * (boxes[i][1] - boxes[i][0]):
            out.append("")
        out.append(line.text)
    return out


def ends_paragraph(col):
    return col.lines[-1].x1 - col.x0 < FULL_LINE * col.width


def page_text(page):
    """The text of a page's words (a WordPage) in reading order, paragraphs
    parted by an empty line; None when no band of it is read column after
    column (its layout text reads as well)."""
    if page is None or not page.chars or not page.runs_across():
        return None
    unit = page.unit()
    if unit <= 0:
        return None
    out = []
    reordered = False
    for band, cols in read_bands(page.pieces, unit):
        if out:
            out.append("")
        if cols is None:
            out += paragraph_lines(band.region)
            continue
        reordered = True
        for i, col in enumerate(cols):
            if i and ends_paragraph(cols[i - 1]):
                out.append("")
            out += paragraph_lines(col)
    return "\n".join(out) + "\n" if reordered else None


def in_reading_order(numbers, layout_texts, word_pages):
    """{page: text} of the pages among ``numbers`` that the text layer
    holds: a page with a band read column after column as page_text reads
    it, any other as its layout text. ``layout_texts(pages)`` gives {page:
    layout text} of those of the pages the text layer holds, and
    ``word_pages(pages)`` {page: WordPage} of those it can read.

    Layout text read, the pages that may hold columns are read again from
    their word boxes. The first FIRST_STRETCH pages are read so; when the
    last of them has columns, the pages after it are read from their word
    boxes at once, a stretch at a time (each GROWTH times as long as the one
    before), as long as the last page of a stretch has columns; from a
    stretch that ends without columns on, the rest is read as at first."""
    todo = sorted(numbers)
    out = {}
    columns = False
    stretch_size = FIRST_STRETCH
    start = 0
    while start < len(todo):
        if columns:
            stretch_size *= GROWTH
            stretch = todo[start:start + stretch_size]
            words = word_pages(stretch)
            read = {n: page_text(words.get(n)) for n in stretch}
            read = {n: text for n, text in read.items() if text is not None}
            rest = [n for n in stretch if n not in read]
            out.update(layout_texts(rest) if rest else {})
        else:
            stretch = todo[start:start + FIRST_STRETCH] if start == 0 else todo[start:]
            texts = layout_texts(stretch)
            out.update(texts)
            wanted = [n for n in stretch if n in texts and may_have_columns(texts[n])]
            words = word_pages(wanted) if wanted else {}
            read = {n: page_text(words.get(n)) for n in wanted}
            read = {n: text for n, text in read.items() if text is not None}
            stretch_size = FIRST_STRETCH
        out.update(read)
        columns = stretch[-1] in read
        start += len(stretch)
    return out
