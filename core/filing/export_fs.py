"""Writing a file into a lawyer's folder: whole or not at all.

``replace_file(path, write, mode)`` calls ``write(binary file)`` on a
temporary file beside ``path`` (a dot-name in the same folder, created with
O_EXCL and ``mode`` from the start, so the rename stays on one file system),
flushes it to the disk, renames it over ``path`` and syncs the folder. A
failure removes the temporary file and leaves an earlier file at ``path``
as it was. The folder must exist (``make_parent`` creates it); by default
the new file is readable by all (0644), as a document the lawyer exports.
A write the disk refuses is WriteFailed ("无法写入文件 {path} ({reason})").

``check_output_path(path, db_path, data_root)`` refuses the targets no
export may write.

The names an export into a folder tree uses (core.filing.export_tree):
free names of a file ("stem (2).ext", ``numbered_name``), the targets it
refuses, the lock taken on a file (``lock_current``) and the names of its
journal, lock and temporary files.
"""

import fcntl
import os
import pathlib

from core.basics import errors


def replace_file(path, write, mode=0o644, make_parent=False):
    """Writes ``path`` through ``write(f)``; its size in bytes. A write the
    disk refuses is WriteFailed naming the file."""
    path = pathlib.Path(path)
    if not make_parent and not path.parent.is_dir():
        raise FileNotFoundError(f"the folder {path.parent} does not exist")
    with errors.writing("文件 " + str(path)):
        return _replace_file(path, write, mode, make_parent)


def _replace_file(path, write, mode, make_parent):
    if make_parent:
        path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = _temporary_beside(path)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(path.parent)
    return path.stat().st_size


def _temporary_beside(path):
    """A new private file beside ``path``: (descriptor, its path)."""
    for attempt in range(100):
        tmp = path.parent / f".{path.name[:40]}.{os.getpid()}.{attempt}.tmp"
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600), tmp
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name in {path.parent}")


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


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


# --- Names and locks of an export -------------------------------------

JOURNAL_NAME = ".tessorin-export-journal.jsonl"
LOCK_NAME = ".tessorin-export.lock"
TEMP_PREFIX = ".tessorin-tmp-"
# The longest file name, in bytes of UTF-8, that Linux file systems take.
NAME_MAX = 255
# An extension longer than this is part of the name when a name is cut.
MAX_EXTENSION_BYTES = 32
RELATIVE_TARGET = "文件夹路径必须是绝对路径（不接受相对路径）: {}"
BROAD_TARGET = "导出目标文件夹范围过大，请选择具体的文件夹: {}"


class LinkInTarget(OSError):
    """A path below the target that is a link (or not a folder where one
    is needed); never followed."""


def export_target(text):
    """The target folder of an export as given; ValueError for a relative one."""
    text = str(text or "")
    if not os.path.isabs(text):
        raise ValueError(RELATIVE_TARGET.format(text))
    return os.path.abspath(text)


def refuse_data_root(target, data_root):
    """ValueError when ``target`` is the data root, lies inside it or holds it."""
    if not data_root:
        return
    t, root = os.path.realpath(target), os.path.realpath(data_root)
    if os.path.commonpath([t, root]) in (t, root):
        raise ValueError(BROAD_TARGET.format(target))


def _cut_utf8(text, max_bytes):
    """The longest start of ``text`` of at most ``max_bytes`` of UTF-8."""
    return text.encode("utf-8")[:max(max_bytes, 0)].decode("utf-8", "ignore")


def numbered_name(name, n):
    """The n-th free name of ``name``: ``name`` itself for 1, else
    "stem (n).ext"; the stem cut on a character boundary so that the whole
    name stays within NAME_MAX bytes, the extension kept."""
    stem, dot, ext = name.rpartition(".")
    if not stem or len((dot + ext).encode("utf-8")) > MAX_EXTENSION_BYTES:
        stem, dot, ext = name, "", ""
    suffix = "" if n == 1 else f" ({n})"
    room = NAME_MAX - len((suffix + dot + ext).encode("utf-8"))
    return _cut_utf8(stem, room) + suffix + dot + ext


def free_names(name):
    """``name``, then "stem (2).ext", "stem (3).ext", ..., each at most
    NAME_MAX bytes."""
    n = 1
    while True:
        yield numbered_name(name, n)
        n += 1


def lock_current(name, dir_fd=None, mode=0o644):
    """A descriptor of the file ``name`` (made when missing), exclusively
    locked and still the file the name refers to: a holder that removed or
    replaced it while we waited leaves us its old file, so we open again."""
    while True:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=dir_fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            held, now = os.fstat(fd), os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            if (held.st_dev, held.st_ino) == (now.st_dev, now.st_ino):
                return fd
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)


def _unlink_quiet(name, dir_fd):
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        pass
