"""Writing a case's documents as a folder tree under a target folder,
through the export file layer (core.filing.export_tree.ExportTree).

``export(conn, case_id, vault_root, target, placements, include_source)``
takes placements [(folder name, document row)] and writes for each
document its source (the raw file, SHA-256 checked, or its page range as a
sub-PDF) unless ``include_source`` is off, and its Markdown text. A file
an earlier export placed (listed in a manifest of the tree with the same
content) is kept where it belongs, or moved there; nothing else in the
target is replaced, renamed or deleted.
"""

import concurrent.futures
import hashlib
import os
import stat
import threading

from core.basics import errors
from core.filing import manifest
from core.filing.export_fs import LinkInTarget, numbered_name
from core.filing.export_tree import ExportTree

_BAD = str.maketrans({c: "_" for c in '/\\:*?"<>|\0'})


def safe_name(text, fallback="document"):
    """A file or folder name made of ``text``: reserved characters made
    "_", cut to NAME_MAX bytes on a character boundary."""
    name = (text or "").translate(_BAD).strip().strip(".")
    return numbered_name(name, 1).strip() or fallback


def documents(conn, case_id):
    """The case's documents as dicts, in a stable order."""
    cols = ("id", "doc_title", "doc_type", "page_start", "page_end", "raw_file_id", "pinned_folder_key",
            "submitting_party", "semantic_group", "semantic_summary", "created_at")
    rows = conn.execute(f"SELECT {', '.join(cols)} FROM documents WHERE case_id = ? ORDER BY created_at, id",
                        (case_id,))
    return [dict(zip(cols, r)) for r in rows]


class _RawFiles:
    """The documents' raw files inside the data root. Paths are resolved as
    os.path.realpath does, the folders' real paths kept: a case's files
    share their folders, and each file costs one lstat."""

    def __init__(self, conn, vault_root):
        self.conn = conn
        self.root = os.path.realpath(vault_root)
        self._real_dirs = {}

    def get(self, doc):
        """(path, sha256, name, size) of the document's raw file; None when
        it has none, it is not a regular file or it lies outside the data
        root."""
        row = self.conn.execute("SELECT file_rel_path, file_hash, file_name FROM raw_files WHERE id = ?",
                                (doc.get("raw_file_id"),)).fetchone()
        if row is None:
            return None
        path = self._real(os.path.join(self.root, row[0]))
        try:
            st = os.stat(path)
        except (OSError, ValueError):
            return None
        if os.path.commonpath([path, self.root]) != self.root or not stat.S_ISREG(st.st_mode):
            return None
        return path, (row[1] or "").lower(), row[2] or os.path.basename(path), st.st_size

    def _real(self, path):
        folder, name = os.path.split(path)
        if name in ("", ".", "..") or ".." in folder.split(os.sep):
            return os.path.realpath(path)
        return self._resolved(os.path.join(self._real_dir(folder), name))

    def _real_dir(self, folder):
        real = self._real_dirs.get(folder)
        if real is None:
            parent, name = os.path.split(folder)
            if parent == folder:
                real = os.path.realpath(folder)
            elif name in ("", "."):
                real = self._real_dir(parent)
            else:
                real = self._resolved(os.path.join(self._real_dir(parent), name))
            self._real_dirs[folder] = real
        return real

    @staticmethod
    def _resolved(path):
        """``path``, whose folder is real, with its last part resolved when it is a link."""
        return os.path.realpath(path) if os.path.islink(path) else path


def _page_text(conn, doc_id):
    parts = []
    for md, text in conn.execute(
            "SELECT b.content_markdown, b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id "
            "WHERE b.doc_id = ? ORDER BY COALESCE(p.seq_page_num, 0), b.block_index", (doc_id,)):
        parts.append(md if md else text)
    return "\n\n".join(p for p in parts if p)


def _sub_pdf(path, start, end):
    import fitz  # python3-fitz
    with fitz.open(path) as src:
        if start <= 1 and end >= src.page_count:
            return None
        out = fitz.open()
        out.insert_pdf(src, from_page=max(start, 1) - 1, to_page=min(end, src.page_count) - 1)
        out.set_metadata({})  # no dates or new id: the same pages give the same bytes
        data = out.tobytes(garbage=3, deflate=True, no_new_id=True)
        out.close()
        return data


class _Known:
    """The files earlier exports placed in the tree: sha256 -> [(dir, name)],
    each checked to still hold that content."""

    def __init__(self, tree, dirs):
        self.by_sha = {}
        for d in dirs:
            for name, entry in manifest.exported_names(os.path.join(tree.target, d)).items():
                sha = entry.get("sha256") if isinstance(entry, dict) else None
                st = tree.entry(d, name) if sha and "/" not in name else None
                if st is None or not os.path.stat.S_ISREG(st.st_mode):
                    continue
                fd = tree.folder(d)
                with open(name, "rb", opener=lambda p, fl, fd=fd: os.open(p, fl | os.O_NOFOLLOW, dir_fd=fd)) as f:
                    if manifest.sha256_of(f) == sha:
                        self.by_sha.setdefault(sha, []).append((d, name))

    def take(self, sha, folder):
        """An earlier placed file of this content, those already in `folder` first."""
        places = self.by_sha.get(sha) or []
        places.sort(key=lambda p: p[0] != folder)
        return places.pop(0) if places else None


# New files are written in batches of this many files or bytes.
BATCH_FILES = 1024
BATCH_BYTES = 256 * 1024 * 1024


class _Writer:
    """Where each file of the export goes: kept, moved now, or queued for
    the next batch of new files. ``checks`` reads the copies back."""

    def __init__(self, tree, known, stats, checks):
        self.tree, self.known, self.stats, self.checks = tree, known, stats, checks
        self.queue, self.queued_bytes = [], 0

    def put(self, doc_id, folder, name, sha, size, write):
        old = self.known.take(sha, folder)
        if old and old[0] == folder:
            self.stats["kept"] += 1
        elif old:
            self.tree.move(old[0], old[1], folder, name, sha)
            self.stats["moved"] += 1
        else:
            self.queue.append((doc_id, folder, name, write))
            self.queued_bytes += size
            if len(self.queue) >= BATCH_FILES or self.queued_bytes >= BATCH_BYTES:
                self.flush()

    def flush(self):
        queue, self.queue, self.queued_bytes = self.queue, [], 0
        results = self.tree.place_batch([(folder, name, write) for _, folder, name, write in queue])
        for (doc_id, *_), (_name, _sha, error) in zip(queue, results):
            if error is None:
                self.stats["written"] += 1
            else:
                self.stats["skipped"].append({"doc_id": doc_id, "reason": str(error)})


# At most this many copies wait for their check (each holds a descriptor).
CHECKS_AHEAD = 8


class _Checks:
    """The copies' SHA-256 checks, run on one thread beside the copying: the
    next file is copied while the last one is read back."""

    def __init__(self):
        self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="export-check")
        self._room = threading.BoundedSemaphore(CHECKS_AHEAD)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._pool.shutdown()

    def submit(self, fd, sha, name):
        """A Future of the SHA-256 of the file behind ``fd`` (closed once
        read); ValueError when it is not ``sha``."""
        self._room.acquire()
        try:
            future = self._pool.submit(_read_back, fd, sha, name)
        except BaseException:
            self._room.release()
            os.close(fd)
            raise
        future.add_done_callback(lambda _: self._room.release())
        return future


def _read_back(fd, sha, name):
    try:
        h, offset = hashlib.sha256(), 0
        while chunk := os.pread(fd, 1 << 20, offset):
            h.update(chunk)
            offset += len(chunk)
    finally:
        os.close(fd)
    if sha and h.hexdigest() != sha:
        raise ValueError(f"the raw file differs from the one imported: {name}")
    return h.hexdigest()


def _copy_checked(path, sha, checks):
    """A writer copying the raw file in the kernel; the copy is read back on
    the checking thread: it answers a Future of the copy's SHA-256, which
    must be the recorded one."""
    def write(f):
        f.raw.flush()
        out = f.raw.fileno()
        with open(path, "rb") as src:
            try:
                while os.copy_file_range(src.fileno(), out, 1 << 30):
                    pass
            except OSError as exc:  # another file system kind: copy through here
                if exc.errno in errors.WRITE_ERRNOS:
                    raise
                os.lseek(src.fileno(), 0, os.SEEK_SET)
                os.ftruncate(out, 0)
                os.lseek(out, 0, os.SEEK_SET)
                while chunk := src.read(1 << 20):
                    errors.write_all(out, chunk)
        return checks.submit(os.dup(out), sha, os.path.basename(path))
    return write


def export(conn, case_id, vault_root, runs, target, placements, include_source=True, dirs=()):
    """Writes the placements (the journal's keys kept in the vault's runs
    folder ``runs``); the counts and lists of the answer. A write the target
    refuses fails the export (WriteFailed), what was placed recorded."""
    stats = {"written": 0, "kept": 0, "moved": 0, "exported_docs": 0, "skipped": [], "created_dirs": 0}
    with ExportTree(target, vault_root, runs) as tree:
        folders = sorted({f for f, _ in placements} | set(dirs))
        for d in folders:
            existed = tree.entry("", d) is not None
            try:
                tree.folder(d)
                stats["created_dirs"] += 0 if existed else 1
            except LinkInTarget:
                pass
        known = _Known(tree, [d for d in [""] + folders if d not in tree.links])
        raw_files = _RawFiles(conn, vault_root)
        with _Checks() as checks:
            writer = _Writer(tree, known, stats, checks)
            for folder, doc in placements:
                if folder in tree.links:
                    stats["skipped"].append({"doc_id": doc["id"], "reason": "link"})
                    continue
                try:
                    _export_doc(conn, raw_files, writer, folder, doc, include_source)
                except (ValueError, LinkInTarget) as exc:
                    stats["skipped"].append({"doc_id": doc["id"], "reason": str(exc)})
            writer.flush()
        skipped = {s["doc_id"] for s in stats["skipped"]}
        stats["exported_docs"] = sum(1 for _, doc in placements if doc["id"] not in skipped)
        stats["links"] = sorted(set(tree.links))
        stats["recovered_steps"] = len(tree.recovered)
    return stats


def _export_doc(conn, raw_files, writer, folder, doc, include_source):
    title = safe_name(doc.get("doc_title"), doc["id"])
    if include_source:
        raw = raw_files.get(doc)
        if raw:
            path, sha, raw_name, size = raw
            ext = os.path.splitext(raw_name)[1]
            sub = None
            if ext.lower() == ".pdf" and doc.get("page_start") and doc.get("page_end"):
                sub = _sub_pdf(path, int(doc["page_start"]), int(doc["page_end"]))
            if sub is not None:
                writer.put(doc["id"], folder, title + ".pdf", hashlib.sha256(sub).hexdigest(), len(sub),
                           lambda f: f.write(sub))
            else:
                writer.put(doc["id"], folder, title + ext, sha, size, _copy_checked(path, sha, writer.checks))
    text = _page_text(conn, doc["id"])
    if text:
        data = text.encode("utf-8") + b"\n"
        writer.put(doc["id"], folder, title + ".md", hashlib.sha256(data).hexdigest(), len(data),
                   lambda f: f.write(data))
