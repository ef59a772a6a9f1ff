"""The exports manifest ``.tessorin-manifest.json`` of a folder.

A file the engine writes into a lawyer's case folder is listed in the
manifest of the folder that holds it, so the application's candidate scan
never offers it for import again. The manifest is one JSON object:

    {"exports": {"<name relative to the folder>": {"sha256": "<hex>", ...}}, ...}

Entries and top-level keys this module does not write are kept. Two writers
may record into one folder at once: a merge runs under an exclusive lock on
the manifest and replaces it through a temporary file and a rename, so a
reader sees the old or the new manifest whole, never a part.
"""

import hashlib
import json
import os
import pathlib

from core.filing import export_fs

MANIFEST_NAME = ".tessorin-manifest.json"
# A manifest larger than this is not ours to read whole; it is replaced.
MAX_MANIFEST_BYTES = 64 * 1024 * 1024


def file_sha256(path):
    """Lowercase hex SHA-256 of the file's content."""
    with open(path, "rb") as f:
        return sha256_of(f)


def _read(fd):
    """The manifest object behind an open descriptor; {} when it is empty,
    too large, not UTF-8 JSON or not an object."""
    size = os.fstat(fd).st_size
    if size == 0 or size > MAX_MANIFEST_BYTES:
        return {}
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            break
        data += chunk
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def _replace(manifest, value):
    text = json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True) + "\n"
    export_fs.replace_file(manifest, lambda f: f.write(text.encode("utf-8")))


def sha256_of(f):
    """Lowercase hex SHA-256 of an open binary file read to its end."""
    h = hashlib.sha256()
    while chunk := f.read(1 << 20):
        h.update(chunk)
    return h.hexdigest()


def record(folder, entries):
    """Merges `entries` ({name relative to folder: entry dict}) into the
    folder's manifest, each entry replacing the one of the same name whole
    (None removes the name).
    Raises OSError when the folder cannot be written."""
    folder = pathlib.Path(folder)
    manifest = folder / MANIFEST_NAME
    # Held on the manifest itself: a writer that renamed a new one in while
    # we waited leaves us the old file, and lock_current opens again.
    fd = export_fs.lock_current(manifest)
    try:
        value = _read(fd)
        exports = value.get("exports")
        if not isinstance(exports, dict):
            exports = {}
        for name, entry in entries.items():
            if entry is None:
                exports.pop(str(name), None)
            else:
                exports[str(name)] = dict(entry)
        value["exports"] = exports
        _replace(manifest, value)
    finally:
        os.close(fd)


def record_file(path, **fields):
    """Lists the written file `path` in the manifest beside it, with its
    SHA-256 and any further fields."""
    path = pathlib.Path(path)
    entry = {"sha256": file_sha256(path)}
    entry.update(fields)
    record(path.parent, {path.name: entry})


def exported_names(folder):
    """The names the folder's manifest lists (an unreadable manifest lists none)."""
    try:
        fd = os.open(pathlib.Path(folder) / MANIFEST_NAME, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return {}
    try:
        exports = _read(fd).get("exports")
    finally:
        os.close(fd)
    return exports if isinstance(exports, dict) else {}


def case_folders(conn, case_id):
    """The folders a case keeps evidence in: its project, filing and mirror
    folders, and the folders of its raw files stored by absolute path."""
    folders = []
    row = conn.execute("SELECT source_dir, filing_dir, local_mirror_dir FROM cases WHERE id = ?",
                       (case_id,)).fetchone()
    for value in row or ():
        if isinstance(value, str) and os.path.isabs(value.strip()):
            folders.append(value.strip())
    for (rel,) in conn.execute("SELECT DISTINCT file_rel_path FROM raw_files WHERE case_id = ?", (case_id,)):
        if isinstance(rel, str) and os.path.isabs(rel):
            folders.append(os.path.dirname(rel))
    return folders


def inside_any(path, folders):
    """True when `path` (links resolved) lies in one of `folders` or below."""
    real = os.path.realpath(path)
    for folder in folders:
        root = os.path.realpath(folder)
        try:
            if os.path.commonpath([real, root]) == root:
                return True
        except ValueError:
            continue
    return False


def record_if_in_case_folder(conn, case_id, path, **fields):
    """Records the written file in its folder's manifest when it lies in one
    of the case's folders. True when recorded."""
    if not inside_any(path, case_folders(conn, case_id)):
        return False
    record_file(path, **fields)
    return True
