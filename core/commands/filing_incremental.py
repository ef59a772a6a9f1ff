"""``filing-scan-incremental`` and ``filing-finalize-incremental``: which
evidence files of a case's folder the vault does not hold yet.

    core.cli --db DB [--vault-root ROOT] filing-scan-incremental --case-id ID [--target-dir DIR]
    core.cli --db DB [--vault-root ROOT] filing-finalize-incremental --case-id ID [--target-dir DIR]

The folder is DIR when given, else the case's project folder
(``cases.source_dir``), else its filing folder (``cases.filing_dir``). It is
walked without following links to folders, each real folder entered once;
names beginning with "." are left out, and so is every file that is not one
of the evidence kinds (by extension). A file is new when the SHA-256 of its
content is neither among the case's ``raw_files`` nor among its ignored
files; of several new files with one content only the first (in path order)
is reported.

Both print one JSON object, keys in ascending order:
- ``case_id``: the case;
- ``folder``: the folder walked (absolute), or null when the case has no
  bound folder and none was given (then nothing else is examined);
- ``folder_exists``: whether it is a folder that could be read;
- ``scanned_count``: evidence files looked at;
- ``already_in_vault_count``, ``ignored_count``, ``duplicate_count``:
  files left out for each reason;
- ``new_count`` and ``new_files``: the new files, each with ``file_hash``,
  ``file_name``, ``path`` (absolute), ``rel_path`` (to the folder, "/"
  separated) and ``size_bytes``, in path order.
Files left out as already in the vault that lie in the case's folders become
remembered files of the document that holds their content (see
core/intake/evidence_files.py), so that a copy dropped into the folder keeps
that content in the case when the file it copies changes.
The finalize run imports nothing: it takes the same report and records it in
``case_incremental_syncs`` (made here when missing), adding ``sync_id`` and
``finalized_at``. An unknown case is an error (exit 1); a file that cannot
be read is left out.
"""

import datetime
import hashlib
import json
import os

from core.basics import vault
from core.basics.registry import emit, subcommand
from core.basics.vault import new_id, open_vault, write_transaction
from core.intake.evidence_files import Files

EVIDENCE_KINDS = {
    "pdf", "png", "jpg", "jpeg", "webp", "tif", "tiff", "docx", "xlsx", "xlsm", "xls",
    "csv", "tsv", "txt", "md", "markdown", "json", "log", "mp3", "wav", "m4a", "aac",
    "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm", "m4v",
}

SYNC_TABLE = """CREATE TABLE IF NOT EXISTS case_incremental_syncs (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    folder TEXT,
    new_count INTEGER NOT NULL DEFAULT 0,
    report_json TEXT NOT NULL,
    finalized_at TEXT NOT NULL
)"""


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--target-dir")


def case_folder(conn, case_id, target_dir):
    row = conn.execute("SELECT source_dir, filing_dir FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise LookupError(f"case not found: {case_id}")
    if target_dir:
        return os.path.abspath(target_dir)
    for value in row:
        if value and value.strip():
            return os.path.abspath(value)
    return None


def evidence_files(folder):
    """Evidence files under ``folder`` in path order; links to folders are
    not followed and a folder reached twice is walked once."""
    seen = set()
    found = []
    for top, dirs, files in os.walk(folder, followlinks=False):
        real = os.path.realpath(top)
        if real in seen:
            dirs[:] = []
            continue
        seen.add(real)
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in files:
            ext = name.rsplit(".", 1)[-1].lower() if "." in name[1:] else ""
            path = os.path.join(top, name)
            if name.startswith(".") or ext not in EVIDENCE_KINDS or not os.path.isfile(path):
                continue
            found.append(path)
    return sorted(found)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def build_report(conn, case_id, target_dir):
    folder = case_folder(conn, case_id, target_dir)
    report = {"already_in_vault_count": 0, "case_id": case_id, "duplicate_count": 0, "folder": folder,
              "folder_exists": bool(folder) and os.path.isdir(folder), "ignored_count": 0, "new_count": 0,
              "new_files": [], "scanned_count": 0}
    if not report["folder_exists"]:
        return report
    stored = {r[0] for r in conn.execute("SELECT file_hash FROM raw_files WHERE case_id = ?", (case_id,))}
    ignored = {r[0] for r in conn.execute("SELECT file_hash FROM case_ignored_files WHERE case_id = ?", (case_id,))}
    taken, held = set(), []
    for path in evidence_files(folder):
        try:
            digest, size = sha256_of(path), os.path.getsize(path)
        except OSError:
            continue
        report["scanned_count"] += 1
        if digest in stored:
            report["already_in_vault_count"] += 1
            held.append((path, digest))
        elif digest in ignored:
            report["ignored_count"] += 1
        elif digest in taken:
            report["duplicate_count"] += 1
        else:
            taken.add(digest)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            report["new_files"].append({"file_hash": digest, "file_name": os.path.basename(path), "path": path,
                                        "rel_path": rel, "size_bytes": size})
    report["new_count"] = len(report["new_files"])
    if held:
        try:
            with write_transaction(conn):
                Files(conn, case_id).remember_copies(held)
        except vault.sqlite3.Error:
            pass  # the report stands; the copies are remembered by a later scan
    return report


@subcommand("filing-scan-incremental", add_arguments)
def run_scan(args):
    conn = open_vault(args.db)
    try:
        emit(build_report(conn, args.case_id, args.target_dir))
    finally:
        conn.close()
    return 0


@subcommand("filing-finalize-incremental", add_arguments)
def run_finalize(args):
    conn = open_vault(args.db)
    try:
        report = build_report(conn, args.case_id, args.target_dir)
        report["sync_id"] = new_id("isync_")
        report["finalized_at"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        conn.execute(SYNC_TABLE)
        with write_transaction(conn):
            conn.execute(
                "INSERT INTO case_incremental_syncs (id, case_id, folder, new_count, report_json, finalized_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                (report["sync_id"], args.case_id, report["folder"], report["new_count"],
                 json.dumps(report, ensure_ascii=False, sort_keys=True), report["finalized_at"]))
        emit(dict(sorted(report.items())))
    finally:
        conn.close()
    return 0
