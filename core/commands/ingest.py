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
layout; the whole canonical path when it lies in neither.

The case remembers every file it is given, one answered as a duplicate too,
as a row of ``evidence_files`` (core/intake/evidence_files.py): origin,
digest and the document standing for that content. The earlier rows of the
same file are found by origin, by stored path, or by leading to the same
file (a link in the project folder and its target are one file). Without
``--replace`` a file the case already has stays as it was and nothing is
written. Otherwise the file moves to its new content:
- content the case already holds for another file is not stored twice:
  the file becomes one more file of that document and ``duplicate_of``
  names it;
- otherwise the content is stored, in the document of the file's earlier
  content when no other remembered file still holds that (it keeps its
  identifier, so whatever names it stays valid; its earlier pages, blocks
  and the rows read from them go), else in a new document.
A document of the file's earlier content that no remembered file still
holds goes with every row naming it; one that another file holds stays, and
its raw file and a title the user left as the file's stem follow that file.
The vault's copy of a removed raw file under ``sources`` goes when no row
names it any more.

Prints one JSON object:
``raw_file_id``, ``doc_id``, ``pages``, ``blocks``, ``replaced`` (the
documents of the file's earlier content), ``removed`` (the documents
removed), ``skipped`` and ``duplicate_of`` (null, or ``raw_file_id``, ``doc_id``,
``doc_title`` and ``file_name`` of the stored document).
"""

import os
import sys

from core.basics import jsonlite as json
from core.basics.registry import emit, subcommand
from core.basics.sha import file_sha256
from core.basics.vault import new_id, open_vault, write_transaction
from core.case_rules.unnamed_persons import drop_persons_named_only_by
from core.intake.evidence_files import Files, file_origin, inside

KINDS = {
    "pdf": ("pdf",), "image": ("png", "jpg", "jpeg", "webp", "tif", "tiff"),
    "office": ("docx", "xlsx", "xlsm", "xls", "csv", "tsv", "txt", "md", "markdown", "json", "log"),
    "media": ("mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm",
              "m4v"),
}
# Rows read from a document's text; they go when its text does: (table, column).
# Tables the vault may lack (older vaults) are passed over.
DOC_ROWS = (("entities_events", "doc_id"), ("entities_finance", "doc_id"), ("entities_stamps", "doc_id"),
            ("pending_verifications", "doc_id"), ("rules_doc_parties", "doc_id"), ("rules_doc_records", "doc_id"),
            ("doc_text_versions", "doc_id"))
BLOCK_ROWS = ("block_vectors", "page_block_translations")
# Columns of other rows that name a document; cleared.
DOC_LINKS = (("entities_persons", "first_seen_doc_id", "NULL"), ("documents", "parent_doc_id", "''"),
             ("documents", "semantic_rel_target_id", "''"))


PROVENANCE = ("submitting_party", "party_reason", "material_role", "pinned_folder_key")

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


def clear_document(conn, tables, case_id, doc_id):
    """Deletes a document's pages, blocks and the rows read from them."""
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
    if "case_anomalies" in tables:
        drop_anomalies_naming(conn, case_id, doc_id)


def remove_document(conn, tables, case_id, doc_id):
    """Deletes a document with its pages, blocks and every row naming it
    (its remembered files go with it by their foreign key). The one place
    the ingest deletes a document."""
    clear_document(conn, tables, case_id, doc_id)
    for table, column, cleared in DOC_LINKS:
        conn.execute(f"UPDATE {table} SET {column} = {cleared} WHERE case_id = ? AND {column} = ?", (case_id, doc_id))
    conn.execute("DELETE FROM documents WHERE id = ?", (doc_id,))


def with_siblings(conn, doc_id):
    """The document and those cut from the same raw file (a dossier split)."""
    row = conn.execute("SELECT raw_file_id FROM documents WHERE id = ?", (doc_id,)).fetchone()
    if row is None or not row[0]:
        return [doc_id]
    others = [d for (d,) in conn.execute("SELECT id FROM documents WHERE raw_file_id = ? AND id <> ? ORDER BY rowid",
                                         (row[0], doc_id))]
    return [doc_id] + others


def drop_unused_raw_files(conn, raw_ids):
    """Deletes the raw files of ``raw_ids`` that no document uses any more,
    with what is left of their pages and blocks; returns their stored paths."""
    paths = []
    for raw_id in dict.fromkeys(r for r in raw_ids if r):
        if conn.execute("SELECT 1 FROM documents WHERE raw_file_id = ? LIMIT 1", (raw_id,)).fetchone():
            continue
        row = conn.execute("SELECT file_rel_path FROM raw_files WHERE id = ?", (raw_id,)).fetchone()
        if row is None:
            continue
        conn.execute("DELETE FROM blocks WHERE raw_file_id = ?", (raw_id,))
        conn.execute("DELETE FROM pages WHERE raw_file_id = ?", (raw_id,))
        conn.execute("DELETE FROM raw_files WHERE id = ?", (raw_id,))
        paths.append(row[0])
    return paths


def sources_store(db_path, case_id):
    """The case's folder of vault copies under ``sources`` beside the database."""
    return os.path.join(os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(db_path)), "sources")), case_id)


def stored_file(rel, vault_root):
    return os.path.realpath(rel if os.path.isabs(rel) else os.path.join(vault_root or "", rel))


def unnamed_copies(conn, paths, case_id, db_path, vault_root):
    """The files of ``paths`` (stored paths) that are the vault's copies
    under ``sources`` of the case and that no row names any more."""
    store = sources_store(db_path, case_id)
    out = []
    for rel in set(paths):
        if not isinstance(rel, str) or conn.execute("SELECT 1 FROM raw_files WHERE file_rel_path = ? LIMIT 1",
                                                    (rel,)).fetchone():
            continue
        path = stored_file(rel, vault_root)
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


class Changes:
    """What one import does to the documents of the file it replaces and
    to the documents whose files it finds moved on."""

    def __init__(self, conn, args, files, leaving):
        self.conn, self.args, self.files = conn, args, files
        self.tables = existing_tables(conn)
        self.leaving = {rowid for rowid, _, _ in leaving}
        self.leaving_origins = {origin for _, origin, _ in leaving}
        self.raw_ids = []  # raw files that may have lost their last document
        self.removed = 0

    def doc(self, doc_id):
        return self.conn.execute("SELECT d.doc_title, d.raw_file_id, r.file_name, r.origin_path, r.file_rel_path "
                                 "FROM documents d LEFT JOIN raw_files r ON r.id = d.raw_file_id WHERE d.id = ?",
                                 (doc_id,)).fetchone()

    def stored_from(self, doc_id, origin, rel_path):
        """Whether the document was stored from this file (its raw file is
        this file's, under any name the file had)."""
        row = self.doc(doc_id)
        return row is not None and (row[3] in self.leaving_origins or row[3] == origin or row[4] == rel_path)

    def remove(self, doc_id):
        row = self.doc(doc_id)
        if row is not None:
            self.raw_ids.append(row[1])
            remove_document(self.conn, self.tables, self.args.case_id, doc_id)
            self.removed += 1

    def settle(self, doc_id):
        """A document that no remaining file holds goes; one that stays
        follows a file that holds it."""
        held = self.files.holding(doc_id, self.leaving)
        if held is None:
            for d in with_siblings(self.conn, doc_id):
                self.remove(d)
        else:
            self.follow(doc_id, *held)

    def follow(self, doc_id, origin, path):
        """Points the document's raw file, when it names a file that moved
        on, at a file that still holds it; a title the user left as the
        file's stem follows too."""
        title, raw_id, file_name, raw_origin, stored = self.doc(doc_id)
        if raw_id is None or raw_origin not in self.leaving_origins:
            return
        if path is None:
            spots = self.files.places(origin)
            path = spots[0][0] if spots else origin
        if not inside(stored_file(stored or "", self.args.vault_root), sources_store(self.args.db, self.args.case_id)):
            stored = rel_to_root(path, self.args.vault_root)
        name = os.path.basename(origin)
        self.conn.execute("UPDATE raw_files SET origin_path = ?, file_name = ?, file_rel_path = ? WHERE id = ?",
                          (origin, name, stored, raw_id))
        if title == file_stem(file_name or ""):
            self.conn.execute("UPDATE documents SET doc_title = ? WHERE raw_file_id = ? AND doc_title = ?",
                              (file_stem(name), raw_id, title))

    def rewrite(self, doc_id, raw_id, source, page_count, markdown_rel):
        """Gives the document the new content in place: its identifier, and
        whatever names it, stays."""
        for sibling in with_siblings(self.conn, doc_id)[1:]:
            self.remove(sibling)
        title, old_raw, file_name, _, _ = self.doc(doc_id)
        self.raw_ids.append(old_raw)
        clear_document(self.conn, self.tables, self.args.case_id, doc_id)
        sets = {"raw_file_id": raw_id, "page_start": 1, "page_end": page_count, "markdown_rel_path": markdown_rel,
                "doc_title": file_stem(source) if title == file_stem(file_name or "") else title}
        # Provenance given with this import; what an earlier one gave stays otherwise.
        for key in PROVENANCE:
            value = getattr(self.args, key).strip()
            if value:
                sets[key] = value
        self.conn.execute(f"UPDATE documents SET {', '.join(k + ' = ?' for k in sets)} WHERE id = ?",
                          (*sets.values(), doc_id))

    def copies(self):
        return unnamed_copies(self.conn, drop_unused_raw_files(self.conn, self.raw_ids), self.args.case_id,
                              self.args.db, self.args.vault_root)


def same_file_names(conn, case_id, origin, rel_path):
    """The names the file may be remembered by: its origin, its stored path
    and the origin of a raw file stored under that path."""
    names = {origin, rel_path}
    names.update(o for (o,) in conn.execute("SELECT origin_path FROM raw_files WHERE case_id = ? AND file_rel_path = ?",
                                            (case_id, rel_path)))
    return names


def earlier_raw_files(conn, case_id, origin, rel_path):
    return [r for (r,) in conn.execute("SELECT id FROM raw_files WHERE case_id = ? AND (origin_path = ? OR "
                                       "file_rel_path = ?)", (case_id, origin, rel_path))]


def describe(conn, doc_id):
    row = conn.execute("SELECT d.raw_file_id, d.id, d.doc_title, r.file_name FROM documents d "
                       "LEFT JOIN raw_files r ON r.id = d.raw_file_id WHERE d.id = ?", (doc_id,)).fetchone()
    return {"raw_file_id": row[0], "doc_id": row[1], "doc_title": row[2], "file_name": row[3]}


def store_pages(conn, args, run_dir, doc_id, raw_id, pages, block_rows):
    """Writes the run's pages and blocks; returns the number of blocks."""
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
    return blocks


def ingest(conn, args, run_dir, source):
    # Blocks are read twice, a line at a time: for their pages, then to store them.
    block_rows = lambda: read_jsonl(os.path.join(run_dir, "blocks.jsonl"), required=True)  # noqa: E731
    pages = page_list(read_jsonl(os.path.join(run_dir, "pages.jsonl"), required=False), block_rows())
    file_hash, size = file_sha256(source)
    markdown = os.path.join(run_dir, "document.md")
    markdown_rel = rel_to_root(markdown, args.vault_root) if os.path.isfile(markdown) else None
    with write_transaction(conn):
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (args.case_id,)).fetchone() is None:
            raise IngestError(f"case not found: {args.case_id}")
        files = Files(conn, args.case_id)
        source, origin = file_origin(files.folders, source)
        rel_path = rel_to_root(source, args.vault_root)
        same = files.same_file(source, same_file_names(conn, args.case_id, origin, rel_path))
        # The documents of the file's earlier content, that of its own origin first.
        earlier = list(dict.fromkeys(d for _, o, d in sorted(same, key=lambda r: r[1] != origin)))
        if same and not args.replace:
            raw = conn.execute("SELECT raw_file_id FROM documents WHERE id = ?", (earlier[0],)).fetchone()
            return {"raw_file_id": raw and raw[0], "doc_id": None, "pages": 0, "blocks": 0, "replaced": 0,
                    "removed": 0, "skipped": True, "duplicate_of": None}
        changes = Changes(conn, args, files, same)
        holder = files.holder(file_hash, earlier)
        if holder is not None and (holder not in earlier or not changes.stored_from(holder, origin, rel_path)):
            # Content the case holds for another file: this file is one more of its files.
            target, raw_id, blocks = holder, None, 0
        else:
            # The same content again, or the document the file's old content
            # leaves behind when no other file holds it, keeps its identifier.
            target = holder or next((d for d in earlier if files.holding(d, changes.leaving) is None), None)
            raw_id = new_id("raw_")
            conn.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, "
                         "file_type, origin_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         (raw_id, args.case_id, os.path.basename(source), rel_path, file_hash, size,
                          file_type(source), origin))
            if target is None:
                target = new_id("doc_")
                conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, "
                             "page_end, markdown_rel_path, submitting_party, party_reason, material_role, "
                             "pinned_folder_key) VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?)",
                             (target, args.case_id, raw_id, file_stem(source), 1, len(pages), markdown_rel,
                              *(getattr(args, key).strip() for key in PROVENANCE)))
            else:
                changes.rewrite(target, raw_id, source, len(pages), markdown_rel)
            blocks = store_pages(conn, args, run_dir, target, raw_id, pages, block_rows)
        files.move(changes.leaving, file_hash, target)
        if origin not in changes.leaving_origins:
            files.remember(origin, file_hash, target)
        for doc_id in earlier:
            if doc_id != target:
                changes.settle(doc_id)
        changes.raw_ids += earlier_raw_files(conn, args.case_id, origin, rel_path)
        copies = changes.copies()
        result = {"raw_file_id": raw_id, "doc_id": target, "pages": len(pages), "blocks": blocks,
                  "replaced": len(earlier), "removed": changes.removed, "skipped": False, "duplicate_of": None}
        if raw_id is None:
            copy = describe(conn, target)
            result.update(raw_file_id=copy["raw_file_id"], doc_id=None, pages=0, skipped=True, duplicate_of=copy)
    remove_copies(copies)
    return result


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
