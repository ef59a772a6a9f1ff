"""Finishing the steps of an export that was killed (core.filing.export_tree).

The journal lies in the lawyer's folder, where anyone who can write there
can put a journal or lines of their own. Recovery reads a journal only when
a key in the vault names it and its first line carries that key's token
(core.filing.export_keys); then it still trusts a line only for what it can
check on the disk:
- a temporary file is one of this program's own names (TEMP_PREFIX and 16
  hexadecimal digits); its data is linked or written again, so it goes;
- a file counts for a step only when it is the very file the line records
  (device and inode) and has no names but those the line gives, as the
  export's own link-then-unlink leaves it: a placed file its name and
  perhaps its temporary one, a moved file its old name and one free name of
  the one asked for (link count 2 while both stand). A moved file's old
  name goes only then.
Any other line, and every line naming a folder that is not there (nothing
is made) or a link, is ignored and left alone: it changes nothing on the
disk and nothing in the manifests. When the key's journal is gone, the
temporary files its key names are removed all the same (``remove_temps``).
"""

import json
import os
import re

from core.filing import export_keys
from core.filing.export_fs import TEMP_PREFIX, LinkInTarget, numbered_name

_TEMP_NAME = re.compile(re.escape(TEMP_PREFIX) + "[0-9a-f]{16}")
_SHA256 = re.compile("[0-9a-f]{64}")
_NUMBERED = re.compile(r".* \(([1-9][0-9]{0,8})\)(?:\.[^.]*)?", re.DOTALL)


def _plain_name(value):
    return isinstance(value, str) and value not in ("", ".", "..") and "/" not in value and "\0" not in value


def _folder(value):
    return isinstance(value, str) and (value == "" or all(_plain_name(p) for p in value.split("/")))


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _temp(value):
    return isinstance(value, str) and _TEMP_NAME.fullmatch(value) is not None


def _sha(value):
    return isinstance(value, str) and _SHA256.fullmatch(value) is not None


_FIELDS = {
    "place": {"dir": _folder, "tmp": _temp, "name": _plain_name},
    "placed": {"dir": _folder, "tmp": _temp, "name": _plain_name, "dev": _whole, "ino": _whole, "sha256": _sha},
    "move": {"src_dir": _folder, "src": _plain_name, "dir": _folder, "name": _plain_name, "dev": _whole,
             "ino": _whole, "sha256": _sha},
}
_FIELDS["moved"] = {**_FIELDS["move"]}


def _record(line):
    """The journal line as a dict when it has the shape this program
    writes, else None."""
    try:
        rec = json.loads(line)
    except ValueError:
        return None  # a record cut by the crash: its step never began
    fields = _FIELDS.get(rec.get("op")) if isinstance(rec, dict) else None
    if fields is None or not all(check(rec.get(k)) for k, check in fields.items()):
        return None
    return rec


def _key(rec):
    if rec["op"] in ("place", "placed"):
        return ("place", rec["dir"], rec["tmp"])
    return ("move", rec["src_dir"], rec["src"])


class _Disk:
    """Lookups below the target that make nothing and follow no link."""

    def __init__(self, tree):
        self.tree = tree
        self._inodes = {}

    def folder(self, rel):
        try:
            return self.tree.folder(rel, create=False)
        except (LinkInTarget, ValueError):
            return None

    def stat(self, rel, name):
        fd = self.folder(rel)
        if fd is None:
            return None
        try:
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        except OSError:
            return None
        return st if os.path.stat.S_ISREG(st.st_mode) else None

    def is_file(self, rel, name, dev, ino):
        st = self.stat(rel, name)
        return st is not None and (st.st_dev, st.st_ino) == (dev, ino)

    def names_of(self, rel, dev, ino):
        """The regular files of folder ``rel`` that are the file (dev, ino)."""
        if rel not in self._inodes:
            index, fd = {}, self.folder(rel)
            for entry in os.listdir(fd) if fd is not None else ():
                st = self.stat(rel, entry)
                if st is not None:
                    index.setdefault((st.st_dev, st.st_ino), []).append(entry)
            self._inodes[rel] = index
        return self._inodes[rel].get((dev, ino), [])


def _is_free_name(candidate, name):
    """True when ``candidate`` is one of the free names of ``name``."""
    if candidate == numbered_name(name, 1):
        return True
    m = _NUMBERED.fullmatch(candidate)
    return m is not None and numbered_name(name, int(m.group(1))) == candidate


def recover_journal(tree, journal, token):
    """Finishes the steps the interrupted export of journal ``journal``
    left (see the module's text) and notes its finished ones for the
    manifests. The records of the steps finished, or None when the journal
    is missing or does not begin with ``token`` (it is left as it is)."""
    try:
        fd = os.open(journal, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=tree.root_fd)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    if not lines or export_keys.token_of(lines[0]) != token:
        return None
    records = [r for r in map(_record, lines[1:]) if r is not None]
    disk = _Disk(tree)
    pending = {}
    for rec in records:
        if rec["op"] in ("place", "move"):
            pending[_key(rec)] = rec
        else:
            pending.pop(_key(rec), None)
    for rec in records:  # finished steps: their files go into the manifests
        if rec["op"] in ("placed", "moved") and _finished(disk, rec):
            drop = (rec["src_dir"], rec["src"]) if rec["op"] == "moved" else None
            tree.exported(rec["dir"], rec["name"], rec["sha256"], drop=drop)
            if rec["op"] == "placed" and disk.is_file(rec["dir"], rec["tmp"], rec["dev"], rec["ino"]):
                os.unlink(rec["tmp"], dir_fd=disk.folder(rec["dir"]))
    return [rec for rec in pending.values()
            if (_finish_place if rec["op"] == "place" else _finish_move)(tree, disk, rec)]


def _finished(disk, rec):
    """True when a finished step's file is the one its line records and has
    no names but the line's: its name, and its temporary or old name."""
    st = disk.stat(rec["dir"], rec["name"])
    if st is None or (st.st_dev, st.st_ino) != (rec["dev"], rec["ino"]):
        return False
    other = (rec["dir"], rec["tmp"]) if rec["op"] == "placed" else (rec["src_dir"], rec["src"])
    return st.st_nlink == 1 + disk.is_file(*other, st.st_dev, st.st_ino)


def _finish_place(tree, disk, rec):
    """Removes the step's temporary file; the one free name of the name
    asked for that it was linked to before the crash (link count 2) is an
    exported file. True when there was something to finish."""
    st = disk.stat(rec["dir"], rec["tmp"])
    if st is None:
        return False
    from core.filing import manifest
    fd = disk.folder(rec["dir"])
    got = [n for n in disk.names_of(rec["dir"], st.st_dev, st.st_ino)
           if n != rec["tmp"] and _is_free_name(n, rec["name"])]
    if st.st_nlink == 2 and len(got) == 1:
        with open(got[0], "rb", opener=lambda p, fl: os.open(p, fl | os.O_NOFOLLOW, dir_fd=fd)) as f:
            tree.exported(rec["dir"], got[0], manifest.sha256_of(f))
    os.unlink(rec["tmp"], dir_fd=fd)
    return True


def _finish_move(tree, disk, rec):
    """Unlinks a moved file's old name once its new name holds it: the file
    has exactly the old name and one free name of the new one (or the new
    one alone when the old name went before the crash). True when the new
    name was there."""
    file = (rec["dev"], rec["ino"])
    got = [n for n in disk.names_of(rec["dir"], *file)
           if _is_free_name(n, rec["name"]) and (n, rec["dir"]) != (rec["src"], rec["src_dir"])]
    if len(got) != 1:
        return False  # not linked yet (the file stays at its old place), or not ours alone
    at_old = disk.is_file(rec["src_dir"], rec["src"], *file)
    st = disk.stat(rec["dir"], got[0])
    if st is None or st.st_nlink != 1 + at_old:
        return False
    if at_old:
        os.unlink(rec["src"], dir_fd=disk.folder(rec["src_dir"]))
    tree.exported(rec["dir"], got[0], rec["sha256"], drop=(rec["src_dir"], rec["src"]))
    return True


def remove_temps(tree, temps):
    """Removes the temporary files a key names ({folder: [names]}) when its
    journal is gone: only this program's own names, regular files, in
    folders below the target reached without a link."""
    disk = _Disk(tree)
    for rel, names in temps.items():
        if not _folder(rel):
            continue
        for name in names:
            if _temp(name) and disk.stat(rel, name) is not None:
                os.unlink(name, dir_fd=disk.folder(rel))
