"""The command line of the Word writer, run by path as ``core/legal_docx.py``
(one mode a call, more modes may be added):

    python3 core/legal_docx.py --render-stdin --output PATH

reads {title, content_markdown, table_rows, lawyer_profile} on standard
input, writes the DOCX and prints {output_path, size_bytes, title,
paragraphs, tables}.

    python3 core/legal_docx.py --extract-hotwords --db-path DB --case-id C

prints a case's {custom_hotwords, auto_hotwords, all_hotwords}
(core.courtroom.case_hotwords).

    python3 core/legal_docx.py --meeting-minutes-stdin --output PATH

writes the meeting minutes of the JSON object on standard input
(core.drafting.meeting_minutes) and prints {output_path, size_bytes}.

Failures: a message on standard error, exit 1; a write the disk refused
"无法写入文件 {path} ({reason})", exit 8.
"""

import json
import pathlib
import sys

from core.basics import errors
from core.drafting.legal_docx import check_output_path, render_document, save_docx


def _render_stdin(args):
    config = json.loads(sys.stdin.read() or "{}")
    if not isinstance(config, dict):
        raise ValueError("standard input must hold one JSON object")
    target = check_output_path(args.output)
    title = str(config.get("title") or "")
    doc = render_document(title, str(config.get("content_markdown") or ""), config.get("table_rows"),
                          config.get("lawyer_profile"))
    size = save_docx(doc, target)
    print(json.dumps({"output_path": str(target), "size_bytes": size, "title": title,
                      "paragraphs": len(doc.paragraphs), "tables": len(doc.tables)}, ensure_ascii=False))
    return 0


def _extract_hotwords(args):
    from core.courtroom import case_hotwords

    if not args.db_path or not args.case_id:
        raise ValueError("--extract-hotwords needs --db-path and --case-id")
    print(json.dumps(case_hotwords.extract(args.db_path, args.case_id), ensure_ascii=False))
    return 0


def _meeting_minutes_stdin(args):
    from core.drafting import meeting_minutes

    if not args.output:
        raise ValueError("--meeting-minutes-stdin needs --output")
    raw = sys.stdin.buffer.read(meeting_minutes.MAX_INPUT_BYTES + 1)
    if len(raw) > meeting_minutes.MAX_INPUT_BYTES:
        raise ValueError("the meeting input is larger than 64 MiB")
    data = json.loads(raw.decode("utf-8") or "{}")
    if not isinstance(data, dict):
        raise ValueError("standard input must hold one JSON object")
    target = pathlib.Path(args.output)
    doc = meeting_minutes.render(data)
    size = save_docx(doc, target)
    print(json.dumps({"output_path": str(target), "size_bytes": size}, ensure_ascii=False))
    return 0


MODES = {"render_stdin": _render_stdin, "extract_hotwords": _extract_hotwords,
         "meeting_minutes_stdin": _meeting_minutes_stdin}


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(prog="legal_docx", description="Court-standard Word documents")
    modes = parser.add_mutually_exclusive_group(required=True)
    modes.add_argument("--render-stdin", action="store_true", help="render Markdown given as JSON on stdin")
    modes.add_argument("--meeting-minutes-stdin", action="store_true", help="write meeting minutes from JSON on stdin")
    modes.add_argument("--extract-hotwords", action="store_true", help="print a case's hot-word lists")
    parser.add_argument("--output", help="the DOCX file to write")
    parser.add_argument("--db-path", help="the vault database (read-only)")
    parser.add_argument("--case-id", help="the case")
    args = parser.parse_args(argv)
    mode = next(name for name in MODES if getattr(args, name, False))
    try:
        return MODES[mode](args)
    except errors.WriteFailed as exc:
        return errors.report_failure(exc)
    except Exception as exc:  # noqa: BLE001 - one clear line on stderr
        print(errors.missing_module_message(exc) or f"legal_docx: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
