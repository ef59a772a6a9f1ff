"""Exports into a lawyer's folder.

``ExportTree(target, data_root)`` is one export into a folder tree. Nothing
there is overwritten: data goes to a temporary name, is synced, then hard
linked to a free name (``os.link`` fails on an existing name; that failure
is the claim, and " (2)", " (3)" ... are tried next). Below the target,
folders are opened through descriptors with O_NOFOLLOW, so a link is never
followed nor replaced: it is reported. An earlier export's file that moves
is linked to its new name before its old name is unlinked. Each step's
intent and its end go to the synced journal JOURNAL_NAME (another free
name of it when a journal that is not ours is there), which begins with a
token kept in the vault (core.filing.export_keys); a step that fails is
undone at once, and an export that finds the journal of one of ours that
was killed finishes its steps first (core.filing.export_recovery). An
exclusive lock serialises two exports into one folder. A write the target
refuses (a full disk) fails the export as WriteFailed naming the folder;
what was done by then is recorded in the manifests, or stays in the
journal for the next export.
"""

import errno
import functools
import json
import os
import secrets
from concurrent.futures import Future

from core.basics import errors
from core.filing import export_keys, export_recovery, manifest
from core.filing.export_fs import (JOURNAL_NAME, LOCK_NAME, TEMP_PREFIX, LinkInTarget, _unlink_quiet, free_names,
                                   lock_current, refuse_data_root)

# After this many file steps the process is killed, or with FAULT_KIND_ENV
# "raise" the step fails (tests of the journal and of the undo).
FAULT_ENV = "TESSORIN_EXPORT_FAULT_AFTER_STEPS"
FAULT_KIND_ENV = "TESSORIN_EXPORT_FAULT_KIND"
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class ExportTree:
    def __init__(self, target, data_root, runs):
        """An export into ``target``; its journal's keys are kept in the
        vault's runs folder ``runs``."""
        target = os.path.abspath(str(target))
        refuse_data_root(target, data_root)
        if not os.path.isdir(os.path.dirname(target)):
            raise FileNotFoundError(f"the parent folder of {target} does not exist")
        self.place_text = "导出文件夹 " + target
        with self.writing(""):
            try:
                os.mkdir(target, 0o755)
            except FileExistsError:
                pass
        self.target = target
        self.root_fd = os.open(target, _DIR_FLAGS)
        self._dirs = {"": self.root_fd}
        self.links = []  # relative paths of links met below the target
        self.steps = 0
        self._fault = int(os.environ.get(FAULT_ENV, "-1") or "-1")
        try:
            with self.writing(""):
                self._lock_fd = lock_current(LOCK_NAME, self.root_fd)
        except BaseException:
            os.close(self.root_fd)
            raise
        self._journal_fd = None
        self._journal = None  # (name, token) of this export's journal
        self._keys = export_keys.Keys(runs, target)
        self._runs_place = "运行文件夹 " + os.path.abspath(str(runs))
        self._open_step = False  # a step began and neither ended nor was undone
        self.pending_manifest = {}
        self.recovered = []
        try:
            self._recover()
        except BaseException:
            self._release()
            raise

    def _recover(self):
        """Finishes the steps of this program's killed exports into the
        target, records them, then lets their journals and keys go."""
        with errors.writing(self._runs_place):
            held = self._keys.held()
        for token, journal, temps in held:
            done = export_recovery.recover_journal(self, journal, token)
            self.flush_manifests()
            if done is not None:
                self.recovered.extend(done)
                _unlink_quiet(journal, self.root_fd)
            else:  # its journal is gone: its temporary files are known by the key alone
                export_recovery.remove_temps(self, temps)
            self._keys.drop(token)

    def writing(self, rel_dir):
        """``with tree.writing(rel_dir):`` names a failed write as one into
        that folder of the target."""
        return errors.writing(self.place_text + ("/" + rel_dir if rel_dir else ""))

    def close(self, keep_journal=False):
        """Writes the manifests, removes the journal and releases the lock.
        The journal stays for the next export when ``keep_journal`` (a step
        was left half done) or the manifests could not be written."""
        try:
            self.flush_manifests()
        except BaseException:
            keep_journal = True
            raise
        finally:
            if self._journal_fd is not None:
                os.close(self._journal_fd)
                self._journal_fd = None
                if not keep_journal:
                    name, token = self._journal
                    _unlink_quiet(name, self.root_fd)
                    self._keys.drop(token)
            self._release()

    def _release(self):
        for fd in self._dirs.values():
            if fd != self.root_fd:
                os.close(fd)
        self._dirs = {}
        _unlink_quiet(LOCK_NAME, self.root_fd)  # while held: a waiting taker sees it gone and opens anew
        os.close(self._lock_fd)
        os.close(self.root_fd)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *_):
        self.close(keep_journal=exc_type is not None and self._open_step)

    # -- folders --
    def folder(self, rel, create=True):
        """The descriptor of folder ``rel`` ("a/b"), made when missing
        (with ``create`` false: None when missing). LinkInTarget when a part
        of it is a link or not a folder."""
        rel = rel.strip("/")
        if rel in self._dirs:
            return self._dirs[rel]
        parent, _, name = rel.rpartition("/")
        pfd = self.folder(parent, create)
        if pfd is None:
            return None
        if name in ("", ".", "..") or "\0" in name:
            raise ValueError(f"bad folder name: {name!r}")
        if create:
            with self.writing(parent):
                try:
                    os.mkdir(name, 0o755, dir_fd=pfd)
                except FileExistsError:
                    pass
        try:
            fd = os.open(name, _DIR_FLAGS, dir_fd=pfd)
        except FileNotFoundError:
            if create:
                raise
            return None
        except OSError as exc:
            if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                self.links.append(rel)
                raise LinkInTarget(exc.errno, "a link or a file stands where a folder belongs", rel) from None
            raise
        self._dirs[rel] = fd
        return fd

    def entry(self, rel_dir, name):
        """os.stat_result of an entry (links not followed), or None."""
        try:
            return os.stat(name, dir_fd=self.folder(rel_dir), follow_symlinks=False)
        except FileNotFoundError:
            return None

    # -- journal --
    def _log(self, record):
        self._log_many([record])

    def _log_many(self, records):
        if not records:
            return
        text = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records)
        with self.writing(""):
            if self._journal_fd is None:
                text = self._open_journal() + text
            errors.write_all(self._journal_fd, text.encode("utf-8"))
            os.fsync(self._journal_fd)

    def _open_journal(self):
        """Makes this export's journal (owner-only, the first free name of
        JOURNAL_NAME) and its key; the token line that begins it."""
        for name in free_names(JOURNAL_NAME):
            try:
                self._journal_fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOFOLLOW |
                                           os.O_CLOEXEC, 0o600, dir_fd=self.root_fd)
                break
            except FileExistsError:
                continue
        try:
            with errors.writing(self._runs_place):
                token = self._keys.issue(name)
        except BaseException:
            os.close(self._journal_fd)
            self._journal_fd = None
            _unlink_quiet(name, self.root_fd)
            raise
        self._journal = (name, token)
        return export_keys.token_line(token)

    def _step(self):
        self.steps += 1
        if self._fault >= 0 and self.steps > self._fault:
            if os.environ.get(FAULT_KIND_ENV) == "raise":
                raise OSError(errno.EIO, "injected export fault")
            os.kill(os.getpid(), 9)

    # -- file steps --
    def place(self, rel_dir, name, write):
        """Writes a new file through ``write(f)`` under the first free name
        of ``name`` in ``rel_dir``; (the name it got, its SHA-256)."""
        (got, sha, error), = self.place_batch([(rel_dir, name, write)])
        if error is not None:
            raise error
        return got, sha

    def place_batch(self, items):
        """Writes new files, [(rel_dir, name, write)], as one batch: the
        intents journaled and synced once, the data written to temporary
        names (each file's write to the disk begun as soon as it is written)
        and synced once, then each linked to its first free name,
        the folders and the completions synced once. Per item (name, sha,
        None), or (None, None, error) when its ``write`` (or the check it left
        running, answered before the sync) raised ValueError or an OSError
        that was no write of the target (nothing of it is left).
        A write the target refuses ends the batch: the files written before
        it are placed and recorded all the same, then its WriteFailed is
        raised. Any other failure undoes the whole batch and is raised."""
        plan = [(d, self.folder(d), TEMP_PREFIX + secrets.token_hex(8), n, w) for d, n, w in items]
        self._open_step = True
        self._log_many([{"op": "place", "dir": d, "tmp": tmp, "name": n} for d, _, tmp, n, _ in plan])
        temps = {}
        for d, _, tmp, _n, _w in plan:
            temps.setdefault(d, []).append(tmp)
        if temps:  # the key names them too: a journal can be moved away
            with errors.writing(self._runs_place):
                self._keys.note_temps(self._journal[1], self._journal[0], temps)
        results, refused = [], None
        try:
            for d, dfd, tmp, _n, write in plan:
                self._step()
                try:
                    sha, error = _write_temp(tmp, dfd, write, self.writing(d))
                except errors.WriteFailed as exc:
                    refused = exc
                    break
                results.append((None, sha, error))
            results = [_checked(r) for r in results]
            with self.writing(""):
                _sync_fs(self.root_fd)
            for i, (d, dfd, tmp, n, _w) in enumerate(plan[:len(results)]):
                if results[i][2] is None:
                    with self.writing(d):
                        results[i] = (_claim(tmp, dfd, dfd, n), results[i][1], None)
                    self._step()
            with self.writing(""):
                for dfd in {p[1] for p in plan}:
                    os.fsync(dfd)
            done = [(d, tmp, r, os.stat(r[0], dir_fd=dfd, follow_symlinks=False))
                    for (d, dfd, tmp, _n, _w), r in zip(plan, results) if r[2] is None]
            self._log_many([{"op": "placed", "dir": d, "tmp": tmp, "name": r[0], "sha256": r[1],
                             "dev": st.st_dev, "ino": st.st_ino} for d, tmp, r, st in done])
        except BaseException:
            _undo_links(plan, results)
            self._open_step = False
            raise
        finally:
            for _d, dfd, tmp, _n, _w in plan:
                _unlink_quiet(tmp, dfd)
        self._open_step = False
        for (d, *_), r in zip(plan, results):
            if r[2] is None:
                self.exported(d, r[0], r[1])
        if refused is not None:
            raise refused
        return results

    def exported(self, rel_dir, name, sha, drop=None):
        """Notes a file this export placed (and an old name it left) for the
        folder manifests written at the end."""
        self.pending_manifest.setdefault(rel_dir, {})[name] = sha
        if drop:
            self.pending_manifest.setdefault(drop[0], {})[drop[1]] = None

    def flush_manifests(self):
        for rel_dir, names in list(self.pending_manifest.items()):
            folder = os.path.join(self.target, rel_dir) if rel_dir else self.target
            with self.writing(rel_dir):
                manifest.record(folder, {n: ({"sha256": sha} if sha else None) for n, sha in names.items()})
            del self.pending_manifest[rel_dir]

    def move(self, src_dir, src_name, rel_dir, name, sha):
        """Moves an earlier export's file: linked to the first free name of
        ``name`` in ``rel_dir`` (copied first when that is another file
        system), then its old name unlinked. The name it got. A failure
        before the old name goes leaves the file at its old place only."""
        sfd, dfd = self.folder(src_dir), self.folder(rel_dir)
        st = os.stat(src_name, dir_fd=sfd, follow_symlinks=False)
        self._open_step = True
        self._log({"op": "move", "src_dir": src_dir, "src": src_name, "dir": rel_dir, "name": name,
                   "dev": st.st_dev, "ino": st.st_ino, "sha256": sha})
        got, linked = None, False
        try:
            self._step()
            try:
                with self.writing(rel_dir):
                    got, linked = _claim(src_name, sfd, dfd, name), True
                    os.fsync(dfd)
            except OSError as exc:
                if exc.errno != errno.EXDEV:
                    raise
                with open(src_name, "rb", opener=lambda p, fl: os.open(p, fl | os.O_NOFOLLOW, dir_fd=sfd)) as src:
                    got, _ = self.place(rel_dir, name, lambda f: _copy(src, f))
                self._open_step = True
            new = os.stat(got, dir_fd=dfd, follow_symlinks=False)
            self._step()
            with self.writing(src_dir):
                os.unlink(src_name, dir_fd=sfd)
        except BaseException:
            if linked:  # the file stays at its old place alone
                _unlink_if_same(got, dfd, st)
            self._open_step = False
            raise
        with self.writing(src_dir):
            os.fsync(sfd)
        self._log({"op": "moved", "src_dir": src_dir, "src": src_name, "dir": rel_dir, "name": got, "sha256": sha,
                   "dev": new.st_dev, "ino": new.st_ino})
        self._open_step = False
        self.exported(rel_dir, got, sha, drop=(src_dir, src_name))
        self._step()
        return got


class _HashingWriter:
    """A binary file that digests what is written through it; ``raw`` is
    the file itself (open for reading too). A write it fails is WriteFailed
    (``writing`` names the place)."""

    def __init__(self, f, writing):
        import hashlib
        self.raw, self._h = f, hashlib.sha256()
        self._f, self._writing = f, writing

    def write(self, data):
        self._h.update(data)
        with self._writing:
            return self._f.write(data)

    def hexdigest(self):
        return self._h.hexdigest()


def _write_temp(tmp, dir_fd, write, writing):
    """(sha256, None) of the temporary file written through ``write``, or
    (None, error) when it raised ValueError or an OSError that no write
    meets (the source could not be read). A failed write of the temporary
    file raises WriteFailed (``writing`` names the place)."""
    with writing:  # closing writes what is buffered: its failure is a write's
        fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=dir_fd)
        with os.fdopen(fd, "wb") as f:
            hashing = _HashingWriter(f, writing)
            try:
                known = write(hashing)
            except OSError as exc:
                if isinstance(exc, errors.WriteFailed) or exc.errno in errors.WRITE_ERRNOS:
                    raise
                return None, exc
            except ValueError as exc:
                return None, exc
            f.flush()
            _start_writeback(fd)
    # A writer that copied past the digest answers the content's SHA-256
    # itself, or a Future of it (a check running beside the writes).
    return known if isinstance(known, (str, Future)) else hashing.hexdigest(), None


def _checked(result):
    """A written item's result once the check it left running has answered:
    its SHA-256, or the check's ValueError or OSError as its error."""
    _name, sha, _error = result
    if not isinstance(sha, Future):
        return result
    try:
        return None, sha.result(), None
    except (ValueError, OSError) as exc:
        return None, None, exc


# From <fcntl.h>: start writing the range's dirty pages, do not wait.
_SYNC_FILE_RANGE_WRITE = 2


@functools.cache
def _sync_file_range():
    """The C library's sync_file_range, or None where it has none."""
    import ctypes
    try:
        call = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (OSError, AttributeError):
        return None
    call.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)
    return call


def _start_writeback(fd):
    """Starts writing the file's data to the disk without waiting (Linux):
    the disk works while the next files are written, and the batch's one
    sync finds most of it there."""
    call = _sync_file_range()
    if call is not None:
        call(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)


def _sync_fs(fd):
    """Writes the file system holding ``fd`` to the disk (syncfs; sync
    where it is missing). OSError when the disk refused what it held."""
    import ctypes
    try:
        syncfs = ctypes.CDLL(None, use_errno=True).syncfs
    except (OSError, AttributeError):
        os.sync()
        return
    if syncfs(fd) != 0:
        err = ctypes.get_errno()
        if err != errno.ENOSYS:
            raise OSError(err, os.strerror(err))
        os.sync()


def _copy(src, dst):
    while chunk := src.read(1 << 20):
        dst.write(chunk)


def _claim(src, src_fd, dst_fd, name):
    for candidate in free_names(name):
        try:
            os.link(src, candidate, src_dir_fd=src_fd, dst_dir_fd=dst_fd, follow_symlinks=False)
        except FileExistsError:
            continue
        return candidate


def _unlink_if_same(name, dir_fd, st):
    """Unlinks ``name`` when it is still the file ``st`` describes."""
    try:
        now = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    if (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
        os.unlink(name, dir_fd=dir_fd)


def _undo_links(plan, results):
    """Unlinks the names a failed batch had linked to its temporary files."""
    for (_d, dfd, tmp, _n, _w), r in zip(plan, results):
        if r[0] is not None and r[2] is None:
            try:
                st = os.stat(tmp, dir_fd=dfd, follow_symlinks=False)
            except FileNotFoundError:
                continue
            _unlink_if_same(r[0], dfd, st)
