"""Writing a file into a lawyer's folder: whole or not at all.

``replace_file(path, write)`` calls ``write(binary file)`` on a temporary
file beside ``path`` (a dot-name in the same folder, so the rename stays on
one file system), flushes it to the disk and renames it over ``path``. A
failure removes the temporary file and leaves an earlier file at ``path``
as it was. The folder must exist; the new file is readable by all (0644),
as a document the lawyer exports.

``check_output_path(path, db_path, data_root)`` refuses the targets no
export may write.
"""

import os
import pathlib
import tempfile


def replace_file(path, write):
    """Writes ``path`` through ``write(f)``; its size in bytes."""
    path = pathlib.Path(path)
    if not path.parent.is_dir():
        raise FileNotFoundError(f"the folder {path.parent} does not exist")
    fd, tmp = tempfile.mkstemp(prefix=f".{path.stem[:40]}.", suffix=path.suffix + ".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return path.stat().st_size


def check_output_path(path, db_path=None, data_root=None):
    """The absolute output path as a pathlib.Path. Refused (ValueError): a
    relative path, a folder, the vault database or its -wal, -shm and
    -journal files, and the dot-files of the data root itself."""
    text = str(path or "")
    if not text.strip() or not os.path.isabs(text):
        raise ValueError("the output path must be an absolute path")
    target = pathlib.Path(os.path.realpath(os.path.dirname(text))) / os.path.basename(text)
    if not target.name or os.path.isdir(target):
        raise ValueError("the output path names a folder, not a file")
    if db_path:
        db = pathlib.Path(os.path.realpath(db_path))
        if target in {db, *(db.with_name(db.name + s) for s in ("-wal", "-shm", "-journal"))}:
            raise ValueError("the output path is the vault database")
    if data_root and target.name.startswith(".") and target.parent == pathlib.Path(os.path.realpath(data_root)):
        raise ValueError("the output path is a settings file of the data root")
    return target
