"""Archive unpacking: the one place the engine writes an archive's entries to
disk.

``unpack(zip_path, staging)`` writes the archive's regular files under
staging/<archive stem>_<8 hex digits of the archive's SHA-256>/, keeping their
folders. Nothing is ever written outside that folder:
- an entry whose name is absolute, has a drive letter, or holds a ".."
  component is skipped;
- links (symbolic-link entries) are skipped, and a file is never written
  through a link already on the disk (O_NOFOLLOW, parents checked);
- at most 10,000 entries and 4 GiB in all are written, counted on the bytes
  really inflated, not on what the archive claims; unpacking stops at the
  byte bound (a smaller TESSORIN_ZIP_MAX_BYTES in the environment lowers it);
- encrypted entries and the "__MACOSX" resource folders are skipped.
Names not flagged as UTF-8 are read as UTF-8 or GBK when they decode so.

It answers ``{"files": [...], "skipped": [...], "size_limit_reached": bool}``
(true when unpacking stopped at the byte bound): each file with ``path``
(absolute), ``file_name``, ``size_bytes``, ``sha256`` and ``zip_source`` (the
archive's file name, "/", the entry's name); each skipped entry as
``{"name", "reason"}`` (an entry below a file: "上级路径是文件"; where a
folder stands: "同名文件夹已存在"). An archive that cannot be read raises
OSError or zipfile.BadZipFile; the staging folder refusing a write (a full
disk) raises WriteFailed naming it, and unpacking stops.
"""

import hashlib
import os
import pathlib
import stat
import zipfile

from core.basics import errors

MAX_ENTRIES = 10_000
MAX_TOTAL_BYTES = 4 * 1024 ** 3
CHUNK = 65536


def total_limit():
    """The byte bound: 4 GiB, or a smaller positive TESSORIN_ZIP_MAX_BYTES."""
    try:
        asked = int(os.environ.get("TESSORIN_ZIP_MAX_BYTES", ""))
    except ValueError:
        return MAX_TOTAL_BYTES
    return asked if 0 < asked < MAX_TOTAL_BYTES else MAX_TOTAL_BYTES


def entry_name(info):
    name = info.filename
    if not info.flag_bits & 0x800:
        try:
            raw = name.encode("cp437")
        except UnicodeEncodeError:
            return name
        for encoding in ("utf-8", "gbk"):
            try:
                return raw.decode(encoding)
            except UnicodeDecodeError:
                continue
    return name


def safe_parts(name):
    """The entry's path components, or None when it could leave the folder."""
    name = name.replace("\\", "/")
    if name.startswith("/") or (len(name) > 1 and name[1] == ":"):
        return None
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts or any(p == ".." or "\0" in p for p in parts):
        return None
    return parts


def is_link(info):
    return stat.S_ISLNK(info.external_attr >> 16)


def archive_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
    return h.hexdigest()


# Why an entry is not written: its place is taken (the archive names a file
# and a folder alike, or the staging folder holds a link).
BELOW_A_FILE = "上级路径是文件"
BELOW_A_LINK = "folder is a link"
FOLDER_THERE = "同名文件夹已存在"


def make_parents(root, parts):
    """Creates the folders of an entry inside root: (folder, None), or
    (None, reason) when one of them is a link or a file."""
    folder = root
    for part in parts[:-1]:
        folder = folder / part
        try:
            os.mkdir(folder, 0o777)
        except FileExistsError:
            pass
        if folder.is_symlink():
            return None, BELOW_A_LINK
        if not folder.is_dir():
            return None, BELOW_A_FILE
    return folder, None


def write_entry(archive, info, target, budget, place):
    """Inflates one entry to target; (size, sha256) or None past the budget.
    A failed write of target is WriteFailed naming ``place``; a failed read
    of the entry passes on as it is."""
    with errors.writing(place):
        try:
            os.unlink(target)
        except FileNotFoundError:
            pass
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    h = hashlib.sha256()
    size = 0
    try:
        with archive.open(info) as src:
            while chunk := src.read(CHUNK):
                size += len(chunk)
                if size > budget:
                    break
                h.update(chunk)
                with errors.writing(place):
                    errors.write_all(fd, chunk)
    finally:
        os.close(fd)
    if size > budget:
        os.unlink(target)
        return None
    return size, h.hexdigest()


def unpack(zip_path, staging):
    """Unpacks the archive at zip_path (a path or text) under staging."""
    zip_path, staging = pathlib.Path(zip_path), pathlib.Path(staging)
    root = staging / f"{zip_path.stem or 'archive'}_{archive_digest(zip_path)[:8]}"
    place = "暂存文件夹 " + str(root.absolute())
    with errors.writing(place):
        root.mkdir(parents=True, exist_ok=True)
    files, skipped = [], []
    written = 0
    limit = total_limit()
    limit_reached = False
    with zipfile.ZipFile(zip_path) as archive:
        for info in archive.infolist():
            name = entry_name(info)
            if info.is_dir():
                continue
            parts = safe_parts(name)
            reason = None
            if parts is None:
                reason = "path leaves the staging folder"
            elif is_link(info):
                reason = "link"
            elif info.flag_bits & 0x1:
                reason = "encrypted"
            elif parts[0] == "__MACOSX":
                reason = "resource fork"
            elif limit_reached or info.file_size > limit - written:
                # An entry that says it will not fit is not inflated at all.
                reason, limit_reached = "size limit reached", True
            elif len(files) >= MAX_ENTRIES:
                reason = "too many entries"
            if reason is None:
                with errors.writing(place):
                    folder, reason = make_parents(root, parts)
            if reason is None and (folder / parts[-1]).is_dir() and not (folder / parts[-1]).is_symlink():
                reason = FOLDER_THERE
            if reason is None:
                target = folder / parts[-1]
                try:
                    result = write_entry(archive, info, target, limit - written, place)
                except errors.WriteFailed:
                    raise
                except (OSError, zipfile.BadZipFile, RuntimeError, NotImplementedError) as exc:
                    result, reason = None, f"unreadable: {exc}"
                if result is None:
                    if reason is None:
                        reason, limit_reached = "size limit reached", True
                else:
                    size, sha = result
                    written += size
                    files.append({"path": str(target.absolute()), "file_name": parts[-1], "size_bytes": size,
                                  "sha256": sha, "zip_source": f"{zip_path.name}/{name}"})
            if reason is not None:
                skipped.append({"name": name, "reason": reason})
    return {"files": files, "skipped": skipped, "size_limit_reached": limit_reached}
