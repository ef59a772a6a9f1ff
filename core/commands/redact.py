"""The redaction sub-commands: scan, export, backup and restore.

    core.cli --db DB --vault-root ROOT redact-scan --case-id ID
    core.cli --db DB --vault-root ROOT redact-export --case-id ID --mode MODE --output PATH [--no-summary]
    core.cli --db DB --vault-root ROOT redact-backup --case-id ID --output PATH
    core.cli --db DB --vault-root ROOT redact-restore-text --case-id ID   < {"text": "..."}
    core.cli --db DB --vault-root ROOT redact-restore-file --case-id ID --input PATH --output PATH

Each prints exactly one JSON record (see core.redacting.redaction_scan,
core.redacting.redaction_export and core.redacting.redaction_restore). A failure exits 1 with
one line on standard error; it never holds an original or a restored text,
and standard input is never echoed. A bad command line exits 2; a write the
disk refused exits 8 with "无法写入文件 {path} ({reason})".
"""

import json
import sys

from core.basics import errors
from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault
from core.redacting import redaction
from core.redacting.redaction_export import MODES, backup_case, export_case
from core.redacting.redaction_output import OutputError
from core.redacting.redaction_restore import restore_file, restore_text_record
from core.redacting.redaction_scan import scan_case

# Failures whose message is the engine's own and safe to show.
EXPECTED = (LookupError, ValueError, OutputError, OSError, RuntimeError)


def _case_arg(parser):
    parser.add_argument("--case-id", required=True)


def _export_args(parser):
    _case_arg(parser)
    parser.add_argument("--mode", required=True, help="one of: " + ", ".join(MODES))
    parser.add_argument("--output", required=True)
    parser.add_argument("--no-summary", action="store_true")


def _backup_args(parser):
    _case_arg(parser)
    parser.add_argument("--output", required=True)


def _file_args(parser):
    _case_arg(parser)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)


def _run(name, args, work):
    """Opens the vault, runs `work(conn)` and prints its record."""
    if not args.db:
        print(f"{name}: 缺少 --db", file=sys.stderr)
        return 2
    try:
        conn = open_vault(args.db)
        try:
            record = work(conn)
        finally:
            conn.close()
    except errors.WriteFailed as exc:
        return errors.report_failure(exc)
    except EXPECTED as exc:
        print(f"{name}: {_message(exc)}", file=sys.stderr)
        return 1
    emit(record)
    return 0


def _message(exc):
    """An OSError names its path and cause, never file content."""
    if isinstance(exc, OSError) and exc.strerror:
        return f"{exc.strerror}: {exc.filename}" if exc.filename else exc.strerror
    return str(exc) or type(exc).__name__


@subcommand("redact-scan", _case_arg)
def run_scan(args):
    return _run("redact-scan", args, lambda conn: scan_case(conn, args.case_id))


@subcommand("redact-export", _export_args)
def run_export(args):
    return _run("redact-export", args, lambda conn: export_case(
        conn, args.case_id, args.mode, args.output, not args.no_summary, args.vault_root, args.db))


@subcommand("redact-backup", _backup_args)
def run_backup(args):
    return _run("redact-backup", args, lambda conn: backup_case(conn, args.case_id, args.output, args.vault_root,
                                                                args.db))


def _read_text_request():
    """The text of {"text": ...} on standard input."""
    try:
        value = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ValueError("标准输入不是 JSON") from None
    if not isinstance(value, dict) or not isinstance(value.get("text"), str):
        raise ValueError("标准输入须为含文本字段 text 的 JSON 对象")
    return value["text"]


@subcommand("redact-restore-text", _case_arg)
def run_restore_text(args):
    def work(conn):
        text = _read_text_request()
        redaction.require_case(conn, args.case_id)
        return restore_text_record(redaction.Restorer(redaction.load_rules(conn, args.case_id)), text)

    return _run("redact-restore-text", args, work)


@subcommand("redact-restore-file", _file_args)
def run_restore_file(args):
    def work(conn):
        redaction.require_case(conn, args.case_id)
        restorer = redaction.Restorer(redaction.load_rules(conn, args.case_id))
        return restore_file(conn, args.case_id, restorer, args.input, args.output, args.vault_root, args.db)

    return _run("redact-restore-file", args, work)
