"""``ingest``: stores a finished run folder in the vault.

    core.cli --db DB --vault-root ROOT ingest --case-id ID --output-dir RUN_FOLDER
             --source-file FILE [--replace] [--submitting-party TEXT]
             [--party-reason TEXT] [--material-role TEXT] [--pinned-folder-key TEXT]

Reads the run folder written by a transcription runner (``blocks.jsonl``,
``pages.jsonl``, ``document.md``; see core/transcribe.py) and, in one write
transaction, writes one ``raw_files`` row for the source file (its SHA-256
and size), one ``documents`` row carrying the provenance texts, one
``pages`` row per page and one ``blocks`` row per block (the full-text
index follows through the schema's triggers). A page that pages.jsonl marks
``moderation_fallback`` (read by the local OCR after the vision service
refused it) gets one ``pending_verifications`` row, category
"moderation_ocr", so the lawyer checks it against the original.

Each ``raw_files`` row keeps ``origin_path``, which names the evidence file
whatever becomes of its stored path (the start-up repair moves an outside
file's row to the vault's copy under ``sources``): its path relative to the
case's project folder, or to its offline mirror, which holds the same
layout; the whole canonical path when it lies in neither. A file already in
the case under the same origin (or the same stored path) is replaced with
``--replace``: its documents, their pages and blocks and every row that
names them are deleted first, and the vault's copy of the earlier file
under ``sources`` goes when no row names it any more. Without it the
earlier import stays and nothing is written. A file whose content the case
already holds under another origin is never stored twice (nor does it
replace the stored one): nothing is written and ``duplicate_of`` names the
stored document. Prints one JSON object:
``raw_file_id``, ``doc_id``, ``pages``, ``blocks``, ``replaced`` (a count),
``skipped`` and ``duplicate_of`` (null, or ``raw_file_id``, ``doc_id``,
``doc_title`` and ``file_name`` of the stored document).
"""

import os
import sys

from core.basics import jsonlite as json
from core.basics.registry import emit, subcommand
from core.basics.sha import file_sha256
from core.basics.vault import new_id, open_vault, write_transaction
from core.case_rules.unnamed_persons import drop_persons_named_only_by

KINDS = {
    "pdf": ("pdf",), "image": ("png", "jpg", "jpeg", "webp", "tif", "tiff"),
    "office": ("docx", "xlsx", "xlsm", "xls", "csv", "tsv", "txt", "md", "markdown", "json", "log"),
    "media": ("mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm",
              "m4v"),
}
# Rows that hang on a document and go with it on replace: (table, column).
# Tables the vault may lack (older vaults) are passed over.
DOC_ROWS = (("entities_events", "doc_id"), ("entities_finance", "doc_id"), ("entities_stamps", "doc_id"),
            ("pending_verifications", "doc_id"), ("rules_doc_parties", "doc_id"), ("rules_doc_records", "doc_id"),
            ("doc_text_versions", "doc_id"))
BLOCK_ROWS = ("block_vectors", "page_block_translations")
# Columns of other rows that name a document; cleared.
DOC_LINKS = (("entities_persons", "first_seen_doc_id", "NULL"), ("documents", "parent_doc_id", "''"),
             ("documents", "semantic_rel_target_id", "''"))


MODERATION_PROMPT = "第 {} 页触发云端内容风控，已由 300 DPI 页面截图本机离线 OCR 识别，请对照原件核对"


class IngestError(Exception):
    pass


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--source-file", required=True)
    parser.add_argument("--replace", action="store_true")
    parser.add_argument("--submitting-party", default="")
    parser.add_argument("--party-reason", default="")
    parser.add_argument("--material-role", default="")
    parser.add_argument("--pinned-folder-key", default="")


def file_type(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    return next((kind for kind, exts in KINDS.items() if ext in exts), "other")


def file_stem(path):
    """The file name without its last extension (a dot file keeps its name)."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[:dot] if 0 < dot < len(name) - 1 else name


def rel_to_root(path, root):
    """The path relative to the data root when it lies inside it, else absolute."""
    path = os.path.abspath(path)
    if root:
        root = os.path.join(os.path.abspath(root), "")
        if path.startswith(root):
            return path[len(root):]
    return path


def inside(path, folder):
    """``path`` relative to ``folder`` with "/" separators when it lies
    below it, else None. Both absolute and normalised."""
    folder = os.path.join(folder, "")
    return path[len(folder):].replace(os.sep, "/") if path.startswith(folder) else None


def origin_path(conn, case_id, source):
    """The evidence file's name in the case: its path relative to the
    case's project folder or offline mirror, else its whole canonical path.
    The folders are compared as written first, so that a folder on a volume
    that is gone is looked up only when the file lies in neither."""
    row = conn.execute("SELECT source_dir, local_mirror_dir FROM cases WHERE id = ?", (case_id,)).fetchone()
    folders = [folder.strip() for folder in row or () if isinstance(folder, str) and folder.strip()]
    real = os.path.realpath(source)
    for path, resolve in ((os.path.abspath(source), os.path.abspath), (real, os.path.realpath)):
        for folder in folders:
            rel = inside(path, resolve(folder))
            if rel:
                return rel
    return real


def read_jsonl(path, required):
    """The objects of a JSON-lines file, read one line at a time. Lines end
    at "\\n" only: a text may hold U+2028 and other breaks unescaped."""
    if not os.path.isfile(path):
        if required:
            folder, name = os.path.split(path)
            raise IngestError(f"no finished transcription in {folder} ({name} is missing)")
        return
    with open(path, encoding="utf-8", newline="\n") as f:
        for number, line in enumerate(f, start=1):
            if not line.strip():
                continue
            try:
                value = json.loads(line)
            except ValueError:
                raise IngestError(f"{os.path.basename(path)} line {number} is not JSON") from None
            if isinstance(value, dict):
                yield value


def as_int(value, default=0):
    return value if isinstance(value, int) and not isinstance(value, bool) else default


# The rows of the same evidence file: its origin, or its stored path.
SAME_FILE = "(r.origin_path = ? OR r.file_rel_path = ?)"


def stored_copy(conn, case_id, file_hash, same_file):
    """The document of the same content stored for another file, if any."""
    row = conn.execute("SELECT r.id, d.id, d.doc_title, r.file_name FROM raw_files r "
                       "LEFT JOIN documents d ON d.raw_file_id = r.id AND d.case_id = r.case_id "
                       f"WHERE r.case_id = ? AND r.file_hash = ? AND NOT {SAME_FILE} "
                       "ORDER BY r.rowid, d.rowid LIMIT 1", (case_id, file_hash, *same_file)).fetchone()
    if row is None:
        return None
    return {"raw_file_id": row[0], "doc_id": row[1], "doc_title": row[2], "file_name": row[3]}


def existing_tables(conn):
    return {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def drop_anomalies_naming(conn, case_id, doc_id):
    """Deletes the case's anomalies whose evidence names the document."""
    for anomaly_id, refs in conn.execute("SELECT id, evidence_refs_json FROM case_anomalies WHERE case_id = ?",
                                         (case_id,)).fetchall():
        try:
            refs = json.loads(refs or "[]")
        except ValueError:
            continue
        if isinstance(refs, list) and any(isinstance(r, dict) and r.get("doc_id") == doc_id for r in refs):
            conn.execute("DELETE FROM case_anomalies WHERE id = ?", (anomaly_id,))


def remove_document(conn, tables, case_id, doc_id):
    """Deletes a document with its pages, blocks and every row naming it."""
    drop_persons_named_only_by(conn, case_id, doc_id)  # while its record still names them
    for table in BLOCK_ROWS:
        if table in tables:
            conn.execute(f"DELETE FROM {table} WHERE block_id IN (SELECT id FROM blocks WHERE doc_id = ?)", (doc_id,))
    conn.execute("DELETE FROM blocks WHERE doc_id = ?", (doc_id,))
    conn.execute("DELETE FROM pages WHERE doc_id = ?", (doc_id,))
    # After the blocks: their triggers raise the document's text version.
    for table, column in DOC_ROWS:
        if table in tables:
            conn.execute(f"DELETE FROM {table} WHERE case_id = ? AND {column} = ?", (case_id, doc_id))
    for table, column, cleared in DOC_LINKS:
        conn.execute(f"UPDATE {table} SET {column} = {cleared} WHERE case_id = ? AND {column} = ?", (case_id, doc_id))
    if "case_anomalies" in tables:
        drop_anomalies_naming(conn, case_id, doc_id)
    conn.execute("DELETE FROM documents WHERE id = ?", (doc_id,))


def remove_earlier(conn, case_id, same_file):
    """Deletes the earlier imports of the file; returns their stored paths."""
    rows = conn.execute(f"SELECT r.id, r.file_rel_path FROM raw_files r WHERE r.case_id = ? AND {SAME_FILE}",
                        (case_id, *same_file)).fetchall()
    tables = existing_tables(conn)
    for raw_id, _ in rows:
        for (doc_id,) in conn.execute("SELECT id FROM documents WHERE case_id = ? AND raw_file_id = ?",
                                      (case_id, raw_id)).fetchall():
            remove_document(conn, tables, case_id, doc_id)
        conn.execute("DELETE FROM blocks WHERE raw_file_id = ?", (raw_id,))
        conn.execute("DELETE FROM pages WHERE raw_file_id = ?", (raw_id,))
        conn.execute("DELETE FROM raw_files WHERE id = ?", (raw_id,))
    return [path for _, path in rows]


def unnamed_copies(conn, paths, case_id, db_path, vault_root):
    """The files of ``paths`` (stored paths) that are the vault's copies
    under ``sources`` of the case and that no row names any more."""
    store = os.path.join(os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(db_path)), "sources")),
                         case_id)
    out = []
    for rel in set(paths):
        if not isinstance(rel, str) or conn.execute("SELECT 1 FROM raw_files WHERE file_rel_path = ? LIMIT 1",
                                                    (rel,)).fetchone():
            continue
        path = os.path.realpath(rel if os.path.isabs(rel) else os.path.join(vault_root or "", rel))
        if inside(path, store):
            out.append(path)
    return out


def remove_copies(paths):
    """Deletes the files, then their folders left empty (errors ignored)."""
    for path in paths:
        try:
            os.unlink(path)
            os.rmdir(os.path.dirname(path))
        except OSError:
            pass


def page_list(page_rows, block_rows):
    pages = {as_int(p.get("page"), 0): p for p in page_rows if as_int(p.get("page"), 0) > 0}
    for b in block_rows:
        number = as_int(b.get("page"), 1)
        pages.setdefault(number if number > 0 else 1, {"page": number if number > 0 else 1})
    return [pages[n] for n in sorted(pages)] or [{"page": 1}]


def bbox_of(b):
    box = b.get("bbox")
    if isinstance(box, list) and len(box) == 4 and all(isinstance(v, (int, float)) for v in box):
        return tuple(float(v) for v in box)
    return (None, None, None, None)


def ingest(conn, args, run_dir, source):
    # Blocks are read twice, a line at a time: for their pages, then to store them.
    block_rows = lambda: read_jsonl(os.path.join(run_dir, "blocks.jsonl"), required=True)  # noqa: E731
    pages = page_list(read_jsonl(os.path.join(run_dir, "pages.jsonl"), required=False), block_rows())
    file_hash, size = file_sha256(source)
    rel_path = rel_to_root(source, args.vault_root)
    markdown = os.path.join(run_dir, "document.md")
    markdown_rel = rel_to_root(markdown, args.vault_root) if os.path.isfile(markdown) else None
    with write_transaction(conn):
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (args.case_id,)).fetchone() is None:
            raise IngestError(f"case not found: {args.case_id}")
        origin = origin_path(conn, args.case_id, source)
        same_file = (origin, rel_path)
        copy = stored_copy(conn, args.case_id, file_hash, same_file)
        if copy is not None:
            return {"raw_file_id": copy["raw_file_id"], "doc_id": None, "pages": 0, "blocks": 0, "replaced": 0,
                    "skipped": True, "duplicate_of": copy}
        earlier = conn.execute(f"SELECT r.id FROM raw_files r WHERE r.case_id = ? AND {SAME_FILE}",
                               (args.case_id, *same_file)).fetchone()
        if earlier and not args.replace:
            return {"raw_file_id": earlier[0], "doc_id": None, "pages": 0, "blocks": 0, "replaced": 0,
                    "skipped": True, "duplicate_of": None}
        earlier_paths = remove_earlier(conn, args.case_id, same_file)
        raw_id, doc_id = new_id("raw_"), new_id("doc_")
        conn.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type, "
                     "origin_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     (raw_id, args.case_id, os.path.basename(source), rel_path, file_hash, size, file_type(source),
                      origin))
        conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, "
                     "markdown_rel_path, submitting_party, party_reason, material_role, pinned_folder_key) "
                     "VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?)",
                     (doc_id, args.case_id, raw_id, file_stem(source), 1, len(pages), markdown_rel,
                      args.submitting_party.strip(), args.party_reason.strip(), args.material_role.strip(),
                      args.pinned_folder_key.strip()))
        page_ids = {}
        for seq, page in enumerate(pages, start=1):
            page_id = new_id("page_")
            page_ids[as_int(page.get("page"), seq)] = page_id
            image = page.get("image")
            # A page without an image (text, office, audio, video) stores the
            # empty path: readers take image_rel_path as text.
            image_rel = rel_to_root(os.path.join(run_dir, image), args.vault_root) if isinstance(image, str) and image else ""
            label = page.get("label")
            conn.execute("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, printed_page_label, "
                         "image_rel_path, width, height) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         (page_id, args.case_id, doc_id, raw_id, seq, label if isinstance(label, str) else None,
                          image_rel, as_int(page.get("width")), as_int(page.get("height"))))
            if page.get("moderation_fallback") is True:
                conn.execute("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, "
                             "prompt_message, status) VALUES (?, ?, ?, ?, 'moderation_ocr', ?, 'pending')",
                             (new_id("pv_"), args.case_id, doc_id, page_id,
                              MODERATION_PROMPT.format(as_int(page.get("page"), seq))))
        first_page = next(iter(page_ids.values()))
        blocks = 0
        for index, b in enumerate(block_rows()):
            blocks += 1
            text = b.get("text") if isinstance(b.get("text"), str) else ""
            md = b.get("markdown") if isinstance(b.get("markdown"), str) else text
            section = b.get("section_key") if isinstance(b.get("section_key"), str) else None
            kind = b.get("block_type") if isinstance(b.get("block_type"), str) else "paragraph"
            start, end = b.get("start_ms"), b.get("end_ms")
            conn.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, "
                         "block_type, content_text, content_markdown, bbox_x1, bbox_y1, bbox_x2, bbox_y2, "
                         "timestamp_start_ms, timestamp_end_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         (new_id("blk_"), args.case_id, doc_id, page_ids.get(as_int(b.get("page"), 1), first_page),
                          raw_id, as_int(b.get("block_index"), index), section, kind, text, md, *bbox_of(b),
                          as_int(start, None), as_int(end, None)))
        copies = unnamed_copies(conn, earlier_paths, args.case_id, args.db, args.vault_root)
    remove_copies(copies)
    return {"raw_file_id": raw_id, "doc_id": doc_id, "pages": len(pages), "blocks": blocks,
            "replaced": len(earlier_paths), "skipped": False, "duplicate_of": None}


@subcommand("ingest", add_arguments)
def run(args):
    if not args.db:
        print("ingest: --db is required", file=sys.stderr)
        return 2
    run_dir = args.output_dir
    source = args.source_file
    if not os.path.isfile(source):
        print(f"ingest: source file not found: {source}", file=sys.stderr)
        return 1
    conn = open_vault(args.db)
    try:
        result = ingest(conn, args, run_dir, source)
    except IngestError as exc:
        print(f"ingest: {exc}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    emit(result)
    return 0
