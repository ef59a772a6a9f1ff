"""Formal checks of a deliverable's Markdown (no model involved).

``lint(doc_kind, content_markdown, table_rows)`` answers
{doc_kind, passed, issues: [{rule, severity, message, line}]}; ``line`` is
the 1-based line of the Markdown, or null for the document as a whole or
for ``table_rows``. ``passed`` is true when no issue is an "error".

Rules:
- empty_content (error): the text is blank.
- required_section (error): a section the kind needs is missing (REQUIRED):
  complaint 诉讼请求 / 事实与理由 / 此致; defense 答辩请求 or 答辩意见 /
  事实与理由 / 此致; attorney_opinion 代理意见 / 此致; trial_outline 争议焦点;
  lawyer_letter 律师函 and a "致" line; legal_opinion 法律意见 and 结论;
  cross_exam 真实性 / 合法性 / 关联性. A section counts when a line begins
  with its name once heading marks, list marks, emphasis and a leading
  number ("一、", "（二）", "3.") are taken away; the cross-examination's
  three words count anywhere.
- placeholder (error): text left to fill in: XXX, ××, 【…】, ___, 待补充 /
  待填写 / 待核实 / 待确认, TODO, TBD.
- numbering_gap (warning): a line-start number that skips one of its
  series ("一、" then "三、"); series: 一、 > （一） > 1. > （1） > ①, a
  higher series resetting the lower ones, a 1 starting a series again.
- table_missing (error), table_columns (error), table_cell (error):
  an evidence catalogue needs a table (``table_rows``, else a pipe table in
  the Markdown) with the columns 证据名称 and 证明目的, each row filling
  both; its 序号 column must run 1, 2, 3 … (numbering_gap otherwise).
"""

import re

from core.drafting.deliverables import kind_name
from core.drafting.markdown_blocks import parse_blocks, plain_text, table_rows_grid

_ANY = "anywhere"
REQUIRED = {
    "complaint": [("诉讼请求", ("诉讼请求",)), ("事实与理由", ("事实与理由", "事实和理由")), ("此致", ("此致",))],
    "defense": [("答辩请求或答辩意见", ("答辩请求", "答辩意见")), ("事实与理由", ("事实与理由", "事实和理由", "答辩理由")),
                ("此致", ("此致",))],
    "attorney_opinion": [("代理意见", ("代理意见", "代理词")), ("此致", ("此致",))],
    "trial_outline": [("争议焦点", ("争议焦点",))],
    "lawyer_letter": [("律师函", (_ANY, "律师函")), ("致（收函方）", ("致",))],
    "legal_opinion": [("法律意见", (_ANY, "法律意见")), ("结论", ("结论", "意见与建议", "法律意见与建议"))],
    "cross_exam": [("真实性", (_ANY, "真实性")), ("合法性", (_ANY, "合法性")), ("关联性", (_ANY, "关联性"))],
    "evidence_catalog": [],
}

PLACEHOLDERS = re.compile(r"[Xx]{3,}|×{2,}|【[^】\n]*】|_{3,}|待补充|待填写|待核实|待确认|\bTODO\b|\bTBD\b")
_CN_DIGITS = {c: i for i, c in enumerate("零一二三四五六七八九")}
_LEAD = re.compile(r"^(?:#{1,6}\s+|>\s*|[-*+]\s+)+")
_NUMBER_PREFIX = re.compile(r"^(?:[一二三四五六七八九十百]+、|[（(][一二三四五六七八九十百]+[）)]|\d{1,3}[.．、)）]|"
                            r"[（(]\d{1,3}[）)]|[①-⑳]|第[一二三四五六七八九十百]+[条部分章节点，,、])\s*")
SERIES = [
    ("一、", re.compile(r"^([一二三四五六七八九十百]+)、")),
    ("（一）", re.compile(r"^[（(]([一二三四五六七八九十百]+)[）)]")),
    ("1.", re.compile(r"^(\d{1,3})(?:[.．、](?!\d)|[)）])")),
    ("（1）", re.compile(r"^[（(](\d{1,3})[）)]")),
    ("①", re.compile(r"^([①-⑳])")),
]
MAX_ISSUES = 200


def chinese_number(text):
    """The value of a Chinese numeral up to 999 (一, 十二, 二十, 一百零五)."""
    total, current = 0, 0
    for ch in text:
        if ch in _CN_DIGITS:
            current = _CN_DIGITS[ch]
        elif ch == "十":
            total += (current or 1) * 10
            current = 0
        elif ch == "百":
            total += (current or 1) * 100
            current = 0
    return total + current


def _number(series, token):
    if series in ("一、", "（一）"):
        return chinese_number(token)
    if series == "①":
        return ord(token) - ord("①") + 1
    return int(token)


def _line_head(line):
    """A line's text without heading, list and quote marks and emphasis."""
    return plain_text(_LEAD.sub("", line.strip())).strip()


def _issue(rule, severity, message, line=None):
    return {"rule": rule, "severity": severity, "message": message, "line": line}


def _sections(doc_kind, lines):
    heads = [_NUMBER_PREFIX.sub("", _line_head(line)) for line in lines]
    whole = "\n".join(lines)
    issues = []
    for label, names in REQUIRED[doc_kind]:
        if names[0] == _ANY:
            found = any(n in whole for n in names[1:])
        else:
            found = any(h.startswith(n) for h in heads for n in names)
        if not found:
            issues.append(_issue("required_section", "error", f"缺少「{label}」部分"))
    return issues


def _placeholders(lines):
    issues = []
    for number, line in enumerate(lines, 1):
        if re.fullmatch(r"\s*([-*_])(\s*\1){2,}\s*", line):  # a horizontal rule, not a blank to fill
            continue
        for m in PLACEHOLDERS.finditer(line):
            issues.append(_issue("placeholder", "error", f"第 {number} 行有未填写的占位内容「{m.group(0)}」", number))
    return issues


def _numbering(lines):
    issues, last = [], {}
    for number, line in enumerate(lines, 1):
        head = _line_head(line)
        for rank, (series, pattern) in enumerate(SERIES):
            m = pattern.match(head)
            if not m:
                continue
            value = _number(series, m.group(1))
            previous, previous_text = last.get(series, (None, ""))
            if previous is not None and value not in (1, previous + 1) and value > previous:
                issues.append(_issue("numbering_gap", "warning",
                                     f"第 {number} 行编号不连续：「{previous_text}」之后是「{m.group(0)}」", number))
            last[series] = (value, m.group(0))
            for lower, _p in SERIES[rank + 1:]:
                last.pop(lower, None)
            break
    return issues


def _markdown_table(content):
    """(header, rows) of the first pipe table, or None."""
    for block in parse_blocks(content):
        if block[0] == "table":
            return block[1], block[2]
    return None


def _evidence_table(content, table_rows):
    grid = table_rows_grid(table_rows)
    if grid is None:
        grid = _markdown_table(content)
    if grid is None:
        return [_issue("table_missing", "error", "证据目录没有证据表格（table_rows 或 Markdown 表格）")]
    header, rows = [h.strip() for h in grid[0]], grid[1]
    issues = []
    for needed in ("证据名称", "证明目的"):
        if needed not in header:
            issues.append(_issue("table_columns", "error", f"证据表格缺少「{needed}」列"))
            continue
        col = header.index(needed)
        for i, row in enumerate(rows, 1):
            if col >= len(row) or not str(row[col]).strip():
                issues.append(_issue("table_cell", "error", f"第 {i} 项证据缺少「{needed}」"))
    if "序号" in header:
        col = header.index("序号")
        for i, row in enumerate(rows, 1):
            cell = str(row[col]).strip() if col < len(row) else ""
            if cell != str(i):
                issues.append(_issue("numbering_gap", "warning", f"第 {i} 项证据的序号是「{cell}」，应为 {i}"))
    return issues


def lint(doc_kind, content_markdown, table_rows=None):
    kind_name(doc_kind)  # refuses an unknown kind
    content = content_markdown or ""
    lines = content.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    body = [line for line in lines if not line.strip().startswith("|")]
    if not content.strip():
        issues = [_issue("empty_content", "error", "文书内容为空")]
    else:
        issues = _sections(doc_kind, body) + _placeholders(lines) + _numbering(
            [line if not line.strip().startswith("|") else "" for line in lines])
    if doc_kind == "evidence_catalog":
        issues += _evidence_table(content, table_rows)
    issues = issues[:MAX_ISSUES]
    return {"doc_kind": doc_kind, "passed": not any(i["severity"] == "error" for i in issues), "issues": issues}
