"""Opening the vault database from the engine.

The application and the engine write the same database at once: every
connection uses the write-ahead log, foreign keys and a long busy wait, and
writers begin with ``BEGIN IMMEDIATE``.
"""

import pathlib
import sqlite3
import uuid


def open_vault(path):
    """A connection to an existing vault (``mode=rw``: a wrong path is an
    error, not a new empty vault), in autocommit mode."""
    uri = pathlib.Path(path).absolute().as_uri() + "?mode=rw"
    conn = sqlite3.connect(uri, uri=True, timeout=60, isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA journal_mode = WAL")
    return conn


def new_id(prefix, digits=16):
    """prefix + lowercase hex digits of a random UUID."""
    return prefix + uuid.uuid4().hex[:digits]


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
