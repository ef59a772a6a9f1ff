"""The keys that prove an export journal is this program's own.

A journal lies in the lawyer's folder, where anyone who can write there can
plant one. Each export that journals writes a random token as its journal's
first line and keeps the same token, with the target folder's path and the
journal's name, in the vault's private folder: runs/.export-journals/<token>,
owner-only. Recovery reads only the journals a key of its target names, and
only when their first line carries the key's token; any other journal is
ignored and left in place. A key goes with its journal.

A key also holds the temporary names of the batch its export is writing, so
that when its journal is gone (moved away by someone) the next export can
still remove the temporary files a killed export left.

The runs folder and the keys' folder are the user's to place: a link there
is followed. Only the key files themselves are opened without following a
link.
"""

import json
import os
import re
import secrets
import stat

from core.basics import errors

FOLDER = ".export-journals"
_TOKEN = re.compile("[0-9a-f]{32}")
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_FILE_FLAGS = os.O_NOFOLLOW | os.O_CLOEXEC
# A key holds at most one batch's temporary names (1,024 files); anything
# larger is not one.
MAX_KEY_BYTES = 4 * 1024 * 1024


def token_line(token):
    return json.dumps({"token": token}) + "\n"


def token_of(line):
    """The token of a journal's first line, or None."""
    try:
        value = json.loads(line)
    except ValueError:
        return None
    token = value.get("token") if isinstance(value, dict) else None
    return token if isinstance(token, str) and _TOKEN.fullmatch(token) else None


class Keys:
    """The keys of one vault's runs folder, for one target folder (its real
    path)."""

    def __init__(self, runs, target):
        self.runs = str(runs)
        self.target = os.path.realpath(target)

    def _folder(self, create):
        """A descriptor of runs/.export-journals (made owner-only when
        ``create``), or None when it is missing. OSError when it cannot be
        opened, with the reason the system gives for it."""
        fd = None
        try:
            if create:
                try:
                    os.makedirs(self.runs, 0o700, exist_ok=True)
                except FileExistsError:
                    pass  # a file or a link to nowhere: the open below says which
            fd = os.open(self.runs, _DIR_FLAGS)
            if create:
                try:
                    os.mkdir(FOLDER, 0o700, dir_fd=fd)
                except FileExistsError:
                    pass
            return os.open(FOLDER, _DIR_FLAGS, dir_fd=fd)
        except FileNotFoundError:
            if create:
                raise
            return None
        finally:
            if fd is not None:
                os.close(fd)

    def issue(self, journal):
        """A new token kept for this target and its journal's name, synced."""
        token = secrets.token_hex(16)
        dfd = self._folder(create=True)
        try:
            _write_key(token, dfd, self._key(journal, {}), replace=False)
        finally:
            os.close(dfd)
        return token

    def note_temps(self, token, journal, temps):
        """Replaces the temporary names the key ``token`` holds with
        ``temps`` ({folder: [names]}), synced before any of them is made."""
        dfd = self._folder(create=True)
        try:
            _write_key(token, dfd, self._key(journal, temps), replace=True)
        finally:
            os.close(dfd)

    def _key(self, journal, temps):
        return {"target": self.target, "journal": journal, "temps": temps}

    def held(self):
        """[(token, journal name, {folder: [temporary names]})] of the keys
        kept for this target."""
        dfd = self._folder(create=False)
        if dfd is None:
            return []
        found = []
        try:
            for name in sorted(os.listdir(dfd)):
                key = _read_key(name, dfd) if _TOKEN.fullmatch(name) else None
                if key and key.get("target") == self.target and isinstance(key.get("journal"), str):
                    found.append((name, key["journal"], _temps_of(key)))
        finally:
            os.close(dfd)
        return found

    def drop(self, token):
        dfd = self._folder(create=False)
        if dfd is None:
            return
        try:
            for name in (token, token + _NEW):
                try:
                    os.unlink(name, dir_fd=dfd)
                except FileNotFoundError:
                    pass
        finally:
            os.close(dfd)


# The suffix of a key being replaced.
_NEW = ".new"


def _write_key(token, dfd, key, replace):
    """Writes the key file ``token`` whole and synced: a new one in place
    (O_EXCL), or a replacement renamed over it."""
    data = json.dumps(key, ensure_ascii=False).encode("utf-8")
    name = token + _NEW if replace else token
    if replace:
        try:
            os.unlink(name, dir_fd=dfd)
        except FileNotFoundError:
            pass
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _FILE_FLAGS, 0o600, dir_fd=dfd)
    try:
        errors.write_all(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    if replace:
        os.replace(name, token, src_dir_fd=dfd, dst_dir_fd=dfd)
    os.fsync(dfd)


def _temps_of(key):
    """The key's temporary names, {folder: [names]}, whatever their form
    (recovery checks each before it touches one)."""
    temps = key.get("temps")
    if not isinstance(temps, dict):
        return {}
    return {d: [n for n in names if isinstance(n, str)] for d, names in temps.items()
            if isinstance(d, str) and isinstance(names, list)}


def _read_key(name, dfd):
    """The key's object, or None when it cannot be read (one being written
    by another export is read next time)."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | _FILE_FLAGS, dir_fd=dfd)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        value = json.loads(os.read(fd, MAX_KEY_BYTES).decode("utf-8"))
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)
    return value if isinstance(value, dict) else None
