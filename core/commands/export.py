"""``export``: a report of a case as a file.

    core.cli --db DB --vault-root ROOT export --case-id ID --report KIND
             --format docx|md|csv --output PATH

Kinds: dossier, evidence_catalog, timeline, finance, anomalies, pending,
persons_stamps (``core.case_analysis.case_report``). Formats:
- docx: the court-standard layout of ``core.drafting.legal_docx``: the title, then
  each section as a heading and a table ("（无）" for an empty one);
- md: "# title", then "## heading" and a pipe table per section;
- csv: UTF-8 with a byte order mark; each section's header and rows, a
  report of several sections with a line naming each section before it
  and an empty line between them. A text cell that starts with "=", "+",
  "-" or "@" gets a leading apostrophe, so that a spreadsheet shows it
  as text instead of running it as a formula. The dossier has no csv form.

The file is written beside the target and renamed over it
(``core.filing.export_fs``): a failed export leaves an earlier file as it was.
Refused before anything is written: a relative path, a folder, the vault
database and its -wal, -shm and -journal files, the data root's own
dot-files. A file inside one of the case's folders is listed in that
folder's ``.tessorin-manifest.json``.

Prints {case_id, report, format, output_path, size_bytes, section_count,
row_count}. Failures exit 1 (2 for a kind or format not offered) with one
line on standard error.
"""

import csv
import io
import sys

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault
from core.case_analysis.case_report import KINDS, Number, build_report
from core.filing import export_fs, manifest

FORMATS = ("docx", "md", "csv")
FORMULA_STARTS = ("=", "+", "-", "@")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--format", required=True)
    parser.add_argument("--output", required=True)


def csv_cell(value):
    text = str(value)
    if not isinstance(value, Number) and text.startswith(FORMULA_STARTS):
        return "'" + text
    return text


def write_csv(sections, f):
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\r\n")
    for i, (heading, header, rows) in enumerate(sections):
        if len(sections) > 1:
            if i:
                writer.writerow([])
            writer.writerow([csv_cell(heading)])
        writer.writerow([csv_cell(h) for h in header])
        writer.writerows([csv_cell(c) for c in row] for row in rows)
    f.write(("\ufeff" + buf.getvalue()).encode("utf-8"))


def md_cell(value):
    return str(value).replace("\\", "\\\\").replace("|", "\\|").replace("\r\n", "<br>").replace("\n", "<br>")


def write_md(title, sections, f):
    lines = [f"# {title}", ""]
    for heading, header, rows in sections:
        lines += [f"## {heading}", ""]
        if not rows:
            lines += ["（无）", ""]
            continue
        lines.append("| " + " | ".join(md_cell(h) for h in header) + " |")
        lines.append("|" + "---|" * len(header))
        lines += ["| " + " | ".join(md_cell(c) for c in row) + " |" for row in rows]
        lines.append("")
    f.write("\n".join(lines).encode("utf-8"))


def docx_document(title, sections):
    from core.drafting import legal_docx  # python-docx loads only for a Word file

    doc = legal_docx.new_document()
    legal_docx.add_title(doc, title)
    for heading, header, rows in sections:
        legal_docx.add_heading(doc, heading, 2)
        if rows:
            legal_docx.add_table(doc, header, rows)
        else:
            legal_docx.add_paragraph(doc, "（无）")
    return doc


def _check(args):
    if args.report not in KINDS:
        print(f"export: unknown report kind {args.report!r}; one of {', '.join(KINDS)}", file=sys.stderr)
        return 2
    if args.format not in FORMATS or (args.format == "csv" and args.report == "dossier"):
        print(f"export: format {args.format!r} is not offered for {args.report}", file=sys.stderr)
        return 2
    return 0


@subcommand("export", add_arguments)
def run(args):
    if not args.db:
        raise ValueError("export: --db is required")
    if (code := _check(args)) != 0:
        return code
    target = export_fs.check_output_path(args.output, args.db, args.vault_root)
    conn = open_vault(args.db)
    try:
        title, sections = build_report(conn, args.case_id, args.report)
        if args.format == "docx":
            from core.drafting import legal_docx

            size = legal_docx.save_docx(docx_document(title, sections), target)
        elif args.format == "md":
            size = export_fs.replace_file(target, lambda f: write_md(title, sections, f))
        else:
            size = export_fs.replace_file(target, lambda f: write_csv(sections, f))
        try:
            manifest.record_if_in_case_folder(conn, args.case_id, target, kind="report", report=args.report)
        except OSError as exc:
            print(f"warning: the export was not listed in its folder's manifest: {exc}", file=sys.stderr)
    finally:
        conn.close()
    emit({"case_id": args.case_id, "report": args.report, "format": args.format, "output_path": args.output,
          "size_bytes": size, "section_count": len(sections), "row_count": sum(len(s[2]) for s in sections)})
    return 0
