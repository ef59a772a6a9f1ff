"""Writing a case's documents as a folder tree under a target folder,
through the export file layer (core.export_fs.ExportTree).

``export(conn, case_id, vault_root, target, placements, include_source)``
takes placements [(folder name, document row)] and writes for each
document its source (the raw file, SHA-256 checked, or its page range as a
sub-PDF) unless ``include_source`` is off, and its Markdown text. A file
an earlier export placed (listed in a manifest of the tree with the same
content) is kept where it belongs, or moved there; nothing else in the
target is replaced, renamed or deleted.
"""

import hashlib
import os

from core import manifest
from core.export_fs import ExportTree, LinkInTarget

_BAD = str.maketrans({c: "_" for c in '/\\:*?"<>|\0'})


def safe_name(text, fallback="document"):
    name = (text or "").translate(_BAD).strip().strip(".")
    return name[:120] or fallback


def documents(conn, case_id):
    """The case's documents as dicts, in a stable order."""
    cols = ("id", "doc_title", "doc_type", "page_start", "page_end", "raw_file_id", "pinned_folder_key",
            "submitting_party", "semantic_group", "semantic_summary", "created_at")
    rows = conn.execute(f"SELECT {', '.join(cols)} FROM documents WHERE case_id = ? ORDER BY created_at, id",
                        (case_id,))
    return [dict(zip(cols, r)) for r in rows]


def _raw_file(conn, vault_root, doc):
    """(path, sha256, name, whole-file page count or None) of the document's
    raw file inside the data root; None when it has none or it lies outside."""
    row = conn.execute("SELECT file_rel_path, file_hash, file_name FROM raw_files WHERE id = ?",
                       (doc.get("raw_file_id"),)).fetchone()
    if row is None:
        return None
    root = os.path.realpath(vault_root)
    path = os.path.realpath(os.path.join(root, row[0]))
    if os.path.commonpath([path, root]) != root or not os.path.isfile(path):
        return None
    return path, (row[1] or "").lower(), row[2] or os.path.basename(path)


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


def _put(tree, known, folder, name, sha, write, stats):
    old = known.take(sha, folder)
    if old and old[0] == folder:
        stats["kept"] += 1
    elif old:
        tree.move(old[0], old[1], folder, name, sha)
        stats["moved"] += 1
    else:
        tree.place(folder, name, write)
        stats["written"] += 1


def _copy_checked(path, sha):
    def write(f):
        h = hashlib.sha256()
        with open(path, "rb") as src:
            while chunk := src.read(1 << 20):
                h.update(chunk)
                f.write(chunk)
        if sha and h.hexdigest() != sha:
            raise ValueError(f"the raw file changed since import: {os.path.basename(path)}")
    return write


def export(conn, case_id, vault_root, target, placements, include_source=True, dirs=()):
    """Writes the placements; the counts and lists of the answer."""
    stats = {"written": 0, "kept": 0, "moved": 0, "exported_docs": 0, "skipped": [], "created_dirs": 0}
    with ExportTree(target, vault_root) as tree:
        folders = sorted({f for f, _ in placements} | set(dirs))
        for d in folders:
            existed = tree.entry("", d) is not None
            try:
                tree.folder(d)
                stats["created_dirs"] += 0 if existed else 1
            except LinkInTarget:
                pass
        known = _Known(tree, [d for d in [""] + folders if d not in tree.links])
        for folder, doc in placements:
            if folder in tree.links:
                stats["skipped"].append({"doc_id": doc["id"], "reason": "link"})
                continue
            try:
                _export_doc(conn, vault_root, tree, known, folder, doc, include_source, stats)
                stats["exported_docs"] += 1
            except (ValueError, LinkInTarget) as exc:
                stats["skipped"].append({"doc_id": doc["id"], "reason": str(exc)})
        stats["links"] = sorted(set(tree.links))
        stats["recovered_steps"] = len(tree.recovered)
    return stats


def _export_doc(conn, vault_root, tree, known, folder, doc, include_source, stats):
    title = safe_name(doc.get("doc_title"), doc["id"])
    if include_source:
        raw = _raw_file(conn, vault_root, doc)
        if raw:
            path, sha, raw_name = raw
            ext = os.path.splitext(raw_name)[1]
            sub = None
            if ext.lower() == ".pdf" and doc.get("page_start") and doc.get("page_end"):
                sub = _sub_pdf(path, int(doc["page_start"]), int(doc["page_end"]))
            if sub is not None:
                _put(tree, known, folder, title + ".pdf", hashlib.sha256(sub).hexdigest(),
                     lambda f: f.write(sub), stats)
            else:
                _put(tree, known, folder, title + ext, sha, _copy_checked(path, sha), stats)
    text = _page_text(conn, doc["id"])
    if text:
        data = text.encode("utf-8") + b"\n"
        _put(tree, known, folder, title + ".md", hashlib.sha256(data).hexdigest(), lambda f: f.write(data), stats)
