"""Opening the vault database from the engine.

The application and the engine write the same database at once: every
connection uses the write-ahead log with synchronous NORMAL, foreign keys
and a long busy wait, as the application's own connections do, and writers
begin with ``BEGIN IMMEDIATE``.
"""

import os
import stat

try:
    # The C module alone: the package adds the date adapters (and imports
    # datetime) for parameters no engine step binds, at a sixth of a start.
    import _sqlite3 as sqlite3
except ImportError:  # another Python: the package
    import sqlite3


def file_uri(path):
    """The SQLite URI of a file path ("%", "?" and "#" escaped)."""
    absolute = os.path.abspath(path)
    return "file://" + "".join("%%%02X" % ord(c) if c in "%?#" else c for c in absolute)


# The files SQLite keeps beside a database.
COMPANIONS = ("-journal", "-wal", "-shm")


def check_companions(path):
    """Raises sqlite3.OperationalError ("打开数据库失败: …") when a -journal,
    -wal or -shm file beside the vault is not a regular file with one name:
    SQLite would hang reading a FIFO, and overwrite another name of a user's
    file."""
    for suffix in COMPANIONS:
        companion = str(path) + suffix
        try:
            st = os.lstat(companion)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode):
            raise sqlite3.OperationalError(f"打开数据库失败: {companion} 不是普通文件")
        if st.st_nlink != 1:
            raise sqlite3.OperationalError(f"打开数据库失败: {companion} 另有 {st.st_nlink - 1} 个文件名（硬链接）")


def open_vault(path):
    """A connection to an existing vault (``mode=rw``: a wrong path is an
    error, not a new empty vault), in autocommit mode."""
    check_companions(path)
    uri = file_uri(path) + "?mode=rw"
    conn = sqlite3.connect(uri, uri=True, timeout=60, isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA journal_mode = WAL")
    # The application's own rule: in WAL a commit then waits for no flush to
    # the disk (a checkpoint still does), and the vault stays consistent.
    conn.execute("PRAGMA synchronous = NORMAL")
    return conn


def runs_folder(db_path, vault_root):
    """The vault's private folder "runs" beside the database file (in the
    data root when the path names no folder)."""
    return os.path.join(os.path.dirname(str(db_path or "")) or str(vault_root or "."), "runs")


def new_id(prefix, digits=16):
    """prefix + lowercase hex digits of a random version-4 UUID (made here:
    the uuid module costs every engine start more than it saves)."""
    raw = bytearray(os.urandom(16))
    raw[6] = raw[6] & 0x0F | 0x40
    raw[8] = raw[8] & 0x3F | 0x80
    return prefix + raw.hex()[:digits]


class write_transaction:
    """``with write_transaction(conn):`` runs the block in BEGIN IMMEDIATE …
    COMMIT, rolling back when it raises."""

    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        self.conn.execute("BEGIN IMMEDIATE")
        return self.conn

    def __exit__(self, exc_type, exc, tb):
        self.conn.execute("ROLLBACK" if exc_type else "COMMIT")
        return False
