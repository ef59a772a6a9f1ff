"""The engine's one Word (DOCX) writer: court-standard documents through
python-docx.

Layout: A4 with the margins of Chinese official documents (top 37 mm,
bottom 35 mm, left 28 mm, right 26 mm); body in FangSong 16 pt (三号) on a
fixed 28 pt line with a two-character first-line indent; a centred SimSun
bold 22 pt title; headings in SimHei; tables in a grid at 12 pt; page
numbers "— n —" centred in the footer. Every run names its East Asian font
(``w:eastAsia``) so Chinese text never falls back to a Latin font.

Rendering functions, importable by every module that writes a Word file;
every text goes through ``add_runs``: the characters XML 1.0 forbids are
dropped (``xml_text``) and a text too long for one text node is split over
several runs, so this program can read back what it wrote:

- ``new_document()``: an empty document with the layout above;
- ``add_title(doc, text)``;
- ``render_markdown(doc, text, skip_title=None)``: headings (``#``..``######``),
  paragraphs, ``**bold**`` / ``__bold__``, ``*italic*`` / ``_italic_``,
  bullet and numbered lists (numbers kept as written), block quotes and pipe
  tables; a first heading equal to ``skip_title`` is left out;
- ``add_table(doc, header, rows)`` and ``render_table_rows(doc, table_rows)``
  (``table_rows`` read by ``core.drafting.markdown_blocks.table_rows_grid``);
- ``add_signature_block(doc, lawyer_profile, when=None)``: firm, lawyer,
  licence number, telephone and date, right-aligned;
- ``check_output_path(path, db_path, data_root)`` and
  ``save_docx(doc, path)``: a temporary file beside the target, renamed over
  it.

Its command line is ``core/legal_docx.py`` (core.drafting.docx_command).
"""

import datetime
import io
import re

from docx import Document
from docx.enum.table import WD_TABLE_ALIGNMENT
from docx.enum.text import WD_ALIGN_PARAGRAPH, WD_LINE_SPACING
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Mm, Pt, RGBColor

from core.drafting.markdown_blocks import inline_spans, parse_blocks, table_rows_grid
from core.filing import export_fs
from core.filing.export_fs import check_output_path  # noqa: F401 - part of this module's interface

BODY_FONT = "仿宋"
TITLE_FONT = "宋体"
HEADING_FONT = "黑体"
LATIN_FONT = "Times New Roman"
BODY_SIZE = Pt(16)
TABLE_SIZE = Pt(12)
HEADING_SIZE = Pt(16)


# Characters XML 1.0 forbids: C0 controls but tab, line feed and carriage
# return; U+FFFE and U+FFFF; surrogates standing alone (a Python string
# holds none in pairs).
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
# lxml refuses to read a text node of more than 10,000,000 bytes (python-docx
# included): a longer text goes into several runs of at most this many
# characters, 4 MB of UTF-8 at most.
MAX_RUN_CHARS = 1_000_000


def xml_text(text):
    """``text`` without the characters XML 1.0 forbids."""
    return _NOT_XML.sub("", str(text))


def text_pieces(text):
    """``text`` (xml_text) in pieces of at most MAX_RUN_CHARS characters; one
    empty piece for an empty text."""
    text = xml_text(text)
    return [text[i:i + MAX_RUN_CHARS] for i in range(0, len(text), MAX_RUN_CHARS)] or [""]


def add_runs(paragraph, text, east_asian=BODY_FONT, size=None, bold=None, italic=None):
    """Adds ``text`` to the paragraph as runs of one font (text_pieces); the
    first run."""
    runs = [set_run_font(paragraph.add_run(piece), east_asian, size, bold, italic) for piece in text_pieces(text)]
    return runs[0]


def set_run_font(run, east_asian=BODY_FONT, size=None, bold=None, italic=None):
    """Latin and East Asian font of one run (``w:eastAsia`` always set)."""
    run.font.name = LATIN_FONT
    run._element.get_or_add_rPr().get_or_add_rFonts().set(qn("w:eastAsia"), east_asian)
    if size is not None:
        run.font.size = size
    if bold is not None:
        run.bold = bold
    if italic is not None:
        run.italic = italic
    run.font.color.rgb = RGBColor(0, 0, 0)
    return run


def _style_fonts(style, east_asian, size, bold=False):
    style.font.name = LATIN_FONT
    style.font.size = size
    style.font.bold = bold
    style.font.color.rgb = RGBColor(0, 0, 0)
    fonts = style.element.get_or_add_rPr().get_or_add_rFonts()
    fonts.set(qn("w:eastAsia"), east_asian)
    for theme in ("w:asciiTheme", "w:hAnsiTheme", "w:eastAsiaTheme", "w:cstheme"):  # a theme font would win
        fonts.attrib.pop(qn(theme), None)


def _add_page_number(section):
    paragraph = section.footer.paragraphs[0]
    paragraph.alignment = WD_ALIGN_PARAGRAPH.CENTER
    set_run_font(paragraph.add_run("— "), size=Pt(14))
    for kind, text in (("begin", None), ("instr", "PAGE"), ("separate", None), ("text", "1"), ("end", None)):
        run = set_run_font(paragraph.add_run(text if kind == "text" else None), size=Pt(14))
        if kind == "instr":
            instr = OxmlElement("w:instrText")
            instr.set(qn("xml:space"), "preserve")
            instr.text = text
            run._element.append(instr)
        elif kind != "text":
            field = OxmlElement("w:fldChar")
            field.set(qn("w:fldCharType"), kind)
            run._element.append(field)
    set_run_font(paragraph.add_run(" —"), size=Pt(14))


def new_document():
    """An empty A4 document with court margins, fonts and page numbers."""
    doc = Document()
    section = doc.sections[0]
    section.page_width, section.page_height = Mm(210), Mm(297)
    section.top_margin, section.bottom_margin = Mm(37), Mm(35)
    section.left_margin, section.right_margin = Mm(28), Mm(26)
    _style_fonts(doc.styles["Normal"], BODY_FONT, BODY_SIZE)
    for level in range(1, 7):
        _style_fonts(doc.styles[f"Heading {level}"], HEADING_FONT, HEADING_SIZE, bold=level > 1)
    _add_page_number(section)
    return doc


def _body_format(paragraph, indent=True):
    fmt = paragraph.paragraph_format
    fmt.line_spacing_rule = WD_LINE_SPACING.EXACTLY
    fmt.line_spacing = Pt(28)
    fmt.space_before = fmt.space_after = Pt(0)
    if indent:
        fmt.first_line_indent = Pt(32)
    return paragraph


def _add_spans(paragraph, text, east_asian=BODY_FONT, size=BODY_SIZE, bold=False):
    for span, span_bold, span_italic in inline_spans(text):
        add_runs(paragraph, span, east_asian, size, bold or span_bold, span_italic)


def add_title(doc, text):
    paragraph = doc.add_paragraph()
    paragraph.alignment = WD_ALIGN_PARAGRAPH.CENTER
    paragraph.paragraph_format.space_after = Pt(16)
    add_runs(paragraph, text, TITLE_FONT, Pt(22), bold=True)
    return paragraph


def add_heading(doc, text, level):
    """A heading (levels 1-6); level 1 centred."""
    level = min(max(level, 1), 6)
    paragraph = doc.add_paragraph(style=f"Heading {level}")
    _body_format(paragraph, indent=False)
    if level == 1:
        paragraph.alignment = WD_ALIGN_PARAGRAPH.CENTER
    _add_spans(paragraph, text, HEADING_FONT, HEADING_SIZE, bold=level > 1)
    return paragraph


def add_paragraph(doc, text, indent=True, align=WD_ALIGN_PARAGRAPH.JUSTIFY, left_indent=None):
    """A body paragraph with its inline bold and italic."""
    paragraph = _body_format(doc.add_paragraph(), indent=indent)
    paragraph.alignment = align
    if left_indent is not None:
        paragraph.paragraph_format.left_indent = left_indent
    _add_spans(paragraph, text)
    return paragraph


def add_table(doc, header, rows):
    """A grid table; the header row bold. Short rows are padded."""
    width = max([len(header)] + [len(r) for r in rows]) if (header or rows) else 0
    if width == 0:
        return None
    table = doc.add_table(rows=0, cols=width)
    table.style = "Table Grid"
    table.alignment = WD_TABLE_ALIGNMENT.CENTER
    for cells, bold in ([(header, True)] if header else []) + [(r, False) for r in rows]:
        row = table.add_row()
        for i in range(width):
            paragraph = row.cells[i].paragraphs[0]
            _add_spans(paragraph, str(cells[i]) if i < len(cells) else "", size=TABLE_SIZE, bold=bold)
    return table


def render_table_rows(doc, table_rows):
    grid = table_rows_grid(table_rows)
    return add_table(doc, *grid) if grid else None


def render_markdown(doc, text, skip_title=None):
    """Renders Markdown text into the document."""
    first = True
    for block in parse_blocks(text or ""):
        kind = block[0]
        if kind == "heading":
            _, level, content = block
            if first and skip_title is not None and content.strip() == skip_title.strip():
                first = False
                continue
            add_heading(doc, content, level)
        elif kind == "paragraph":
            add_paragraph(doc, block[1])
        elif kind == "list_item":
            _, depth, marker, content = block
            add_paragraph(doc, f"{marker} {content}", indent=False, left_indent=Pt(32 + 24 * depth))
        elif kind == "quote":
            add_paragraph(doc, block[1], indent=False, left_indent=Pt(32))
        elif kind == "table":
            add_table(doc, block[1], block[2])
        first = False


def add_signature_block(doc, lawyer_profile, when=None):
    """Right-aligned firm, lawyer, licence, telephone and date lines; nothing
    when the profile names neither firm nor lawyer."""
    p = lawyer_profile if isinstance(lawyer_profile, dict) else {}

    def field(name):
        value = p.get(name)
        return value.strip() if isinstance(value, str) else ""

    firm, name = field("law_firm_cn"), field("lawyer_name")
    if not firm and not name:
        return 0
    phone = field("lawyer_phone") or field("law_firm_phone")
    when = when or datetime.date.today()
    lines = [firm, f"{field('lawyer_title') or '律师'}：{name}" if name else "",
             f"执业证号：{field('lawyer_license_no')}" if field("lawyer_license_no") else "",
             f"联系电话：{phone}" if phone else "", f"{when.year}年{when.month}月{when.day}日"]
    add_paragraph(doc, "", indent=False)
    count = 1
    for line in lines:
        if line:
            add_paragraph(doc, line, indent=False, align=WD_ALIGN_PARAGRAPH.RIGHT)
            count += 1
    return count


def save_docx(doc, path):
    """Writes the document to a temporary file beside ``path`` and renames it
    over ``path`` (core.filing.export_fs); the size in bytes. The folder must
    exist. The ZIP is made in memory first: one the disk refused half way
    would be closed again when it is collected, and write a traceback then."""
    buf = io.BytesIO()
    doc.save(buf)
    return export_fs.replace_file(path, lambda f: f.write(buf.getbuffer()))


def render_document(title, content_markdown, table_rows=None, lawyer_profile=None):
    """A whole document: title, Markdown body, table rows, signature block."""
    doc = new_document()
    if title and title.strip():
        add_title(doc, title.strip())
    render_markdown(doc, content_markdown, skip_title=title)
    render_table_rows(doc, table_rows)
    add_signature_block(doc, lawyer_profile)
    return doc
