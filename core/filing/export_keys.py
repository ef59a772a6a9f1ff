"""The keys that prove an export journal is this program's own.

A journal lies in the lawyer's folder, where anyone who can write there can
plant one. Each export that journals writes a random token as its journal's
first line and keeps the same token, with the target folder's path and the
journal's name, in the vault's private folder: runs/.export-journals/<token>,
owner-only. Recovery reads only the journals a key of its target names, and
only when their first line carries the key's token; any other journal is
ignored and left in place. A key goes with its journal.
"""

import json
import os
import re
import secrets

from core.basics import errors

FOLDER = ".export-journals"
_TOKEN = re.compile("[0-9a-f]{32}")
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# A key is a few hundred bytes; anything larger is not one.
MAX_KEY_BYTES = 64 * 1024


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
        ``create``), or None when it is missing. A link there is never
        followed: OSError."""
        fd = None
        try:
            if create:
                os.makedirs(self.runs, 0o700, exist_ok=True)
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
        data = json.dumps({"target": self.target, "journal": journal}, ensure_ascii=False).encode("utf-8")
        dfd = self._folder(create=True)
        try:
            fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=dfd)
            try:
                errors.write_all(fd, data)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.fsync(dfd)
        finally:
            os.close(dfd)
        return token

    def held(self):
        """[(token, journal name)] of the keys kept for this target."""
        dfd = self._folder(create=False)
        if dfd is None:
            return []
        found = []
        try:
            for name in sorted(os.listdir(dfd)):
                key = _read_key(name, dfd) if _TOKEN.fullmatch(name) else None
                if key and key.get("target") == self.target and isinstance(key.get("journal"), str):
                    found.append((name, key["journal"]))
        finally:
            os.close(dfd)
        return found

    def drop(self, token):
        dfd = self._folder(create=False)
        if dfd is None:
            return
        try:
            os.unlink(token, dir_fd=dfd)
        except FileNotFoundError:
            pass
        finally:
            os.close(dfd)


def _read_key(name, dfd):
    """The key's object, or None when it cannot be read (one being written
    by another export is read next time)."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
    except OSError:
        return None
    try:
        value = json.loads(os.read(fd, MAX_KEY_BYTES).decode("utf-8"))
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)
    return value if isinstance(value, dict) else None
