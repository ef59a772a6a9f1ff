"""The redacted export of a case and the backup of its dictionary.

Export modes (``redact-export --mode``):
- "all": a ZIP archive of one Markdown file per document; document titles,
  and the entry names made from them, are redacted too;
- "single_md": one Markdown file holding every document;
- "person": the ZIP of "all" with the person rules alone applied;
- "map": the ZIP of "all" with a legend of the tokens used and their
  categories (never their originals).
Unless ``--no-summary`` the export holds a summary (counts and residual
warnings; in the ZIP a file of its own, in "single_md" a section at the top).
A document is its title and its blocks' text page by page; each block and
the title are redacted by themselves with the enabled rules in one pass.
The dictionary's originals never go into an export.

Residual warnings name a document by its redacted title and never hold an
original: an applied original found again by the redaction's comparison,
blanks between its characters allowed (by its token); a person of the case that no applied rule
covers and whose name is still in the text (masked: "张*"); a number the
finders still see (by its category). In "person" mode only persons count.

The backup (``redact-backup``) is the whole dictionary of the case as JSON:
``format``, ``version``, ``case_id``, ``created_at``, ``entry_count`` and
``entries`` (every rule with all of its columns). It is created 0600,
whatever the umask.
"""

import datetime
import io
import json
import re
import zipfile

from core.redacting import redaction, sensitive_finders
from core.redacting.redaction_output import check_output_path, record_output, write_atomic
from core.redacting.redaction_scan import party_names

MODES = ("all", "single_md", "person", "map")
BACKUP_FORMAT = "tessorin-redaction-map"
BACKUP_VERSION = 1
SUMMARY_NAME = "00_脱敏导出摘要.md"
LEGEND_NAME = "00_脱敏代号说明.md"
MODE_NAMES = {"all": "全部文档（ZIP）", "single_md": "单个 Markdown", "person": "仅人物（ZIP）", "map": "含代号说明（ZIP）"}
CATEGORY_NAMES = {c: labels[2] for c, labels in redaction.LABELS.items()}
_UNSAFE_NAME = re.compile(r'[\\/:*?"<>|\x00-\x1f\x7f]')


def _documents(conn, case_id):
    """[(title, page count, [(page number or None, [block texts])])]."""
    out = []
    for doc_id, title in conn.execute("SELECT id, doc_title FROM documents WHERE case_id = ? ORDER BY created_at, id",
                                      (case_id,)).fetchall():
        pages = []
        for seq, text in conn.execute(
                "SELECT p.seq_page_num, b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id "
                "WHERE b.doc_id = ? AND b.case_id = ? ORDER BY p.seq_page_num IS NULL, p.seq_page_num, "
                "b.page_id, b.block_index, b.rowid", (doc_id, case_id)):
            if not pages or pages[-1][0] != seq:
                pages.append((seq, []))
            pages[-1][1].append(text or "")
        count = conn.execute("SELECT COUNT(*) FROM pages WHERE doc_id = ? AND case_id = ?", (doc_id, case_id)).fetchone()[0]
        out.append((title or "", count, pages))
    return out


def _markdown(title, pages, redact):
    parts = [f"# {redact(title)}\n"]
    for seq, texts in pages:
        if seq is not None:
            parts.append(f"\n## 第 {seq} 页\n")
        for text in texts:
            parts.append("\n" + redact(text).strip("\n") + "\n")
    return "".join(parts)


class _Residuals:
    """Applied texts still in the redacted text (core.redacting.redaction.Matcher, blanks
    between their characters too), persons no applied rule covers, numbers
    the finders still see."""

    def __init__(self, rules, persons, persons_only):
        self.rules = [(r.token, redaction.Matcher(r.texts(), blanks=True)) for r in rules]
        self.tokens = re.compile("|".join(re.escape(t) for t in sorted({r.token for r in rules}, key=len,
                                                                          reverse=True))) if rules else None
        covered = {redaction.match_key(t, blanks=True) for r in rules for t in r.texts()}
        self.persons = [(n, redaction.Matcher([n], blanks=True)) for n in persons
                        if redaction.match_key(n, blanks=True) not in covered
                        and (not persons_only or sensitive_finders.classify_name(n) == "person")]
        self.persons_only = persons_only
        self.warnings = []

    def check(self, doc, text):
        bare = self.tokens.sub("\0", text) if self.tokens else text
        for token, matcher in self.rules:
            if matcher.search(bare):
                self._warn(f"{doc}: 仍含有 {token} 的原文变体")
        for name, matcher in self.persons:
            if matcher.search(bare):
                self._warn(f"{doc}: 当事人 {name[0]}* 未被启用的脱敏规则覆盖")
        if not self.persons_only:
            for category in sorted({c for _s, _e, c, _t in sensitive_finders.find_numbers(bare)}):
                self._warn(f"{doc}: 仍检测到未脱敏的{CATEGORY_NAMES[category]}")

    def _warn(self, text):
        if text not in self.warnings:
            self.warnings.append(text)


def _doc_label(index, title):
    """How a warning names a document: its number in the export and its
    title with every rule of the case applied, so no original shows."""
    return f"文档 {index:03d}" + (f"《{title}》" if title else "")


def _entry_name(index, title):
    name = _UNSAFE_NAME.sub("_", title).strip()[:80] or "文档"
    return f"{index:03d}_{name}.md"


def _summary(mode, stats, warnings):
    lines = ["# 脱敏导出摘要", "", f"- 导出方式: {MODE_NAMES[mode]}",
             f"- 文档: {stats['docs_exported']} 件，页: {stats['pages_exported']} 页",
             f"- 替换: {stats['total_replacements']} 处，使用代号: {stats['unique_tokens_used']} 个，"
             f"启用规则: {stats['enabled_rules']} 条", "", "## 残留提示", ""]
    lines += [f"- {w}" for w in warnings] or ["未发现残留。"]
    return "\n".join(lines) + "\n"


def _legend(rules, used):
    lines = ["# 脱敏代号说明", "", "| 代号 | 类别 |", "| --- | --- |"]
    for rule in sorted((r for r in rules if r.token in used), key=lambda r: r.token):
        lines.append(f"| {rule.token} | {CATEGORY_NAMES.get(rule.category, rule.category)} |")
    return "\n".join(lines) + "\n"


def _zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in entries:
            z.writestr(name, text.encode("utf-8"))
    return buf.getvalue()


def export_case(conn, case_id, mode, output, include_summary, vault_root, db_path):
    """Writes the export; the record printed by redact-export."""
    if mode not in MODES:
        raise ValueError(f"未知的导出方式: {mode}（可用: {', '.join(MODES)}）")
    check_output_path(output, vault_root, db_path)
    redaction.require_case(conn, case_id)
    rules = [r for r in redaction.load_rules(conn, case_id) if r.enabled]
    applied = [r for r in rules if r.category == "person"] if mode == "person" else rules
    redactor = redaction.Redactor(applied)
    used = {}

    def redact(text):
        out, counts = redactor.redact(text)
        for token, n in counts.items():
            used[token] = used.get(token, 0) + n
        return out

    residuals = _Residuals(applied, party_names(conn, case_id), mode == "person")
    naming = redaction.Redactor(redaction.load_rules(conn, case_id), include_disabled=True)
    docs = []
    for index, (title, pages_count, pages) in enumerate(_documents(conn, case_id), 1):
        text = _markdown(title, pages, redact)
        residuals.check(_doc_label(index, naming.redact(title)[0].strip()), text)
        docs.append((_entry_name(index, redactor.redact(title)[0].strip()), pages_count, text))
    stats = {"case_id": case_id, "export_mode": mode, "output_path": output, "size_bytes": 0,
             "docs_exported": len(docs), "pages_exported": sum(d[1] for d in docs),
             "total_replacements": sum(used.values()), "unique_tokens_used": len(used),
             "enabled_rules": len(rules), "residual_warnings": residuals.warnings}
    summary = _summary(mode, stats, residuals.warnings) if include_summary else None
    if mode == "single_md":
        body = "\n---\n\n".join(d[2] for d in docs)
        data = ((summary + "\n---\n\n" if summary else "") + body).encode("utf-8")
    else:
        entries = [(name, text) for name, _count, text in docs]
        if mode == "map":
            entries.insert(0, (LEGEND_NAME, _legend(applied, used)))
        if summary:
            entries.insert(0, (SUMMARY_NAME, summary))
        data = _zip(entries)
    stats["size_bytes"] = write_atomic(output, data)
    record_output(conn, case_id, output, "redacted-export")
    return stats


def backup_case(conn, case_id, output, vault_root, db_path):
    """Writes the dictionary backup (0600); the record printed by redact-backup."""
    check_output_path(output, vault_root, db_path)
    redaction.require_case(conn, case_id)
    rows = conn.execute(
        "SELECT id, case_id, category, original_text, aliases_json, token, enabled, source, hit_count, created_at, "
        "updated_at FROM case_redaction_entries WHERE case_id = ? ORDER BY created_at, id", (case_id,)).fetchall()
    entries = [{"id": r[0], "case_id": r[1], "category": r[2], "original_text": r[3],
                "aliases": redaction.parse_aliases(r[4]), "aliases_json": r[4], "token": r[5], "enabled": r[6] == 1,
                "source": r[7], "hit_count": r[8], "created_at": r[9], "updated_at": r[10]} for r in rows]
    document = {"format": BACKUP_FORMAT, "version": BACKUP_VERSION, "case_id": case_id,
                "created_at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                "entry_count": len(entries), "entries": entries}
    data = (json.dumps(document, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
    size = write_atomic(output, data, mode=0o600)
    record_output(conn, case_id, output, "redaction-map-backup")
    return {"case_id": case_id, "output_path": output, "entry_count": len(entries), "size_bytes": size}
