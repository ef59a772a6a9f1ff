"""The evidence files a case has been given, and the documents they hold.

Every file given to a case's import, one answered as a duplicate too, is a
row of ``evidence_files``: its origin (its path in the case's project
folder or offline mirror, which share one layout, else its whole canonical
path), the digest of its content when it was given, and the document that
stands for that content. A document stands for every file that holds its
content and goes only when none does; the rows go with their document.
"""

import os

from core.basics.sha import file_sha256

VOLUMES = "/Volumes/"
# Where removable disks and shares are mounted: a folder below one of them
# is reachable only while a volume is mounted there.
VOLUME_ROOTS = ("/run/media", "/media", "/mnt")


def unescape_octal(text):
    """Blanks and the like in mount points are written as \\ooo (octal)."""
    out, i = [], 0
    while i < len(text):
        digits = text[i + 1:i + 4]
        if text[i] == "\\" and len(digits) == 3 and all(c in "01234567" for c in digits):
            out.append(chr(int(digits, 8)))
            i += 4
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def mounts():
    """(mount point, file-system type) of each line of the mount table."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    out = []
    for line in lines:
        fields = line.split(" ")
        if len(fields) < 5 or "-" not in fields or fields.index("-") + 1 >= len(fields):
            continue
        point = unescape_octal(fields[4])
        out.append((os.path.normpath(point), fields[fields.index("-") + 1]))
    return out


def below(path, folder):
    return path == folder or path.startswith(os.path.join(folder, ""))


def volume_mounted(path):
    """False when the path lies on a removable volume or share that is not
    mounted now (an automount point with nothing over it included)."""
    root = next((r for r in VOLUME_ROOTS if below(path, r) and path != r), None)
    if root is None:
        return True
    table = mounts()
    parts = os.path.relpath(path, root).split(os.sep)
    if not any(os.path.join(root, *parts[:n]) in {p for p, _ in table} for n in range(1, len(parts) + 1)):
        return False
    # The deepest mount over the path, the last listed on top: an automount
    # point with nothing mounted over it yet would wake the volume.
    covering = None
    for point, kind in table:
        if below(path, point) and (covering is None or len(point) >= len(covering[0])):
            covering = (point, kind)
    return covering is None or covering[1] != "autofs"


def case_folders(conn, case_id):
    """The case's project folder and offline mirror, trimmed, blank ones left out."""
    row = conn.execute("SELECT source_dir, local_mirror_dir FROM cases WHERE id = ?", (case_id,)).fetchone()
    return [folder.strip() for folder in row or () if isinstance(folder, str) and folder.strip()]


def folder_online(path):
    """Whether the folder can be used now, touching nothing below a volume
    that is not mounted."""
    text = (path or "").strip()
    if not text:
        return False
    if text.startswith(VOLUMES):
        volume = text[len(VOLUMES):].split("/", 1)[0]
        if not volume or not os.path.lexists(VOLUMES + volume):
            return False
    elif not volume_mounted(os.path.normpath(os.path.abspath(text))):
        return False
    return os.path.isdir(text)


def inside(path, folder):
    """``path`` relative to ``folder`` with "/" separators when it lies
    below it, else None. Both absolute and normalised."""
    folder = os.path.join(folder, "")
    return path[len(folder):].replace(os.sep, "/") if path.startswith(folder) else None


def origin_path(folders, source):
    """The evidence file's name in the case: its path relative to the first
    folder it lies in, else its whole canonical path. The folders are
    compared as written first, so that a folder on a volume that is gone is
    looked up only when the file lies in neither."""
    real = os.path.realpath(source)
    for path, resolve in ((os.path.abspath(source), os.path.abspath), (real, os.path.realpath)):
        for folder in folders:
            rel = inside(path, resolve(folder))
            if rel:
                return rel
    return real


def file_origin(folders, source):
    """(the file to name, its origin): a link in the case's folders stands
    for the file it leads to there."""
    real = os.path.realpath(source)
    if not os.path.isabs(origin_path(folders, real)):
        source = real
    return source, origin_path(folders, source)


def places(folders, origin, online=folder_online):
    """(path, reachable) of each place the file of ``origin`` may be."""
    if os.path.isabs(origin):
        return [(origin, online(os.path.dirname(origin)))]
    return [(os.path.join(folder, origin), online(folder)) for folder in folders]


def file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


class Files:
    """The remembered files of one case during one import, with the digests
    read from disk cached for its length."""

    def __init__(self, conn, case_id):
        self.conn, self.case_id = conn, case_id
        self.folders = case_folders(conn, case_id)
        self._digests, self._online = {}, {}

    def online(self, folder):
        if folder not in self._online:
            self._online[folder] = folder_online(folder)
        return self._online[folder]

    def places(self, origin):
        return places(self.folders, origin, self.online)

    def digest(self, path):
        if path not in self._digests:
            try:
                self._digests[path] = file_sha256(path)[0] if os.path.isfile(path) else None
            except OSError:
                self._digests[path] = None
        return self._digests[path]

    def same_file(self, source, names):
        """The rows of the evidence file ``source``: by its origin and other
        ``names`` it was stored under, or by leading to the same file (a
        link and its target are one file; older rows kept a link's own
        name). Returns [(rowid, origin, doc_id)]."""
        names = {n for n in names if n}
        real = os.path.realpath(source)
        canonical = origin_path(self.folders, real)
        names.add(canonical)
        me = file_identity(real)
        rows = []
        for rowid, origin, doc_id in self.conn.execute(
                "SELECT rowid, origin_path, doc_id FROM evidence_files WHERE case_id = ? ORDER BY rowid",
                (self.case_id,)):
            if origin in names or (me is not None and any(
                    reachable and file_identity(path) == me for path, reachable in self.places(origin))):
                rows.append((rowid, origin, doc_id))
        return rows

    def holder(self, file_hash, prefer):
        """The document that stands for this content, the ones in ``prefer`` first."""
        best = None
        for doc_id, in self.conn.execute(
                "SELECT e.doc_id FROM evidence_files e JOIN documents d ON d.id = e.doc_id "
                "WHERE e.case_id = ? AND e.file_hash = ? ORDER BY e.rowid", (self.case_id, file_hash)):
            if doc_id in prefer:
                return doc_id
            best = best or doc_id
        return best

    def holding(self, doc_id, leaving):
        """A file other than the rows ``leaving`` that still holds the
        document's content, as (origin, path), or None. A file that is gone
        or now holds other content holds nothing; one in a place that cannot
        be reached (a folder offline) still holds it (path None)."""
        for rowid, origin, file_hash in self.conn.execute(
                "SELECT rowid, origin_path, file_hash FROM evidence_files WHERE doc_id = ? ORDER BY rowid",
                (doc_id,)).fetchall():
            if rowid in leaving:
                continue
            spots = self.places(origin)
            if not spots:
                return origin, None  # a folder name with no folder bound now
            for path, reachable in spots:
                if not reachable or self.digest(path) == file_hash:
                    return origin, path if reachable else None
        return None

    def remember(self, origin, file_hash, doc_id):
        self.conn.execute("INSERT INTO evidence_files (case_id, origin_path, file_hash, doc_id) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT (case_id, origin_path) DO UPDATE SET file_hash = excluded.file_hash, "
                          "doc_id = excluded.doc_id", (self.case_id, origin, file_hash, doc_id))

    def remember_copies(self, found):
        """Files of the case's folders, as (path, digest), whose content a
        document stands for become its files; an origin already remembered
        keeps its row. A copy the import never sees (its content is known)
        thus still holds that content when the file it copies changes."""
        for path, file_hash in found:
            _, origin = file_origin(self.folders, path)
            if os.path.isabs(origin):
                continue
            self.conn.execute("INSERT OR IGNORE INTO evidence_files (case_id, origin_path, file_hash, doc_id) "
                              "SELECT ?, ?, ?, e.doc_id FROM evidence_files e JOIN documents d ON d.id = e.doc_id "
                              "WHERE e.case_id = ? AND e.file_hash = ? ORDER BY e.rowid LIMIT 1",
                              (self.case_id, origin, file_hash, self.case_id, file_hash))

    def move(self, rowids, file_hash, doc_id):
        for rowid in rowids:
            self.conn.execute("UPDATE evidence_files SET file_hash = ?, doc_id = ? WHERE rowid = ?",
                              (file_hash, doc_id, rowid))
