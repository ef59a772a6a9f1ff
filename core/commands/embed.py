"""``embed``: (re)computes the stored block vectors of one case.

    core.cli --db DB --vault-root ROOT embed --case-id ID --provider P
             [--model M] [--base-url URL] [--force] [--config-stdin]

Embeds ``content_text`` of the case's blocks that have text to index (the
blocks the application's embedding status counts) into ``block_vectors``,
one row per block and model with the SHA-256 of the text as
``content_hash``. A stored vector whose hash is current is kept unless
``--force``; vectors of blocks no longer counted are dropped; the model's
``embedding_meta`` row becomes the only active one.

- ``--provider local_builtin``: the built-in embedder of ``core.semantic``
  ("local-legal-tfidf-256", 256 dimensions), on a worker process per CPU
  for large cases; only this process writes the vault.
- any other provider: an OpenAI-compatible ``POST {base_url}/embeddings``
  (``core.model_http``) with ``--model`` and ``--base-url`` required and the
  key, when there is one, as ``{"api_key": K}`` on standard input with
  ``--config-stdin``; the vectors are stored under the model's name.

Prints one JSON object: ``case_id``, ``provider``, ``model_id``,
``dimensions``, ``total_blocks``, ``indexed_blocks`` (vectors of the case
stored after the run), ``skipped_cached`` and ``elapsed_ms``. Fails with a
non-zero exit and the cause on standard error; the key is never echoed.
"""

import collections
import hashlib
import multiprocessing
import os
import struct
import sys
import time

from core import model_http, semantic
from core.registry import emit, read_config_stdin, subcommand
from core.transcribe import RunnerError
from core.vault import open_vault, write_transaction

LOCAL_PROVIDER = "local_builtin"
INDEXABLE = "LENGTH(TRIM(COALESCE(b.content_text, ''))) > 0"
PAGE_ROWS = 4096           # blocks read per statement
WORK_ITEMS = 512           # texts handed to a worker at once
WRITE_ROWS = 8192          # vectors written per transaction
REMOTE_BATCH = 64          # texts per embeddings request
INLINE_BLOCKS = 2048       # a case with fewer blocks to embed runs in this process


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--provider", required=True)
    parser.add_argument("--model")
    parser.add_argument("--base-url")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


class Todo:
    """The case's indexable blocks page by page, in row order: counts those
    whose stored vector is current and yields the others as
    (block id, text bytes, content hash)."""

    def __init__(self, case_id, model_id, dimensions, force):
        self.case_id, self.model_id, self.dimensions, self.force = case_id, model_id, dimensions, force
        self.after = -1 << 63
        self.done = False
        self.total = 0
        self.skipped = 0

    def page(self, conn):
        rows = conn.execute(
            "SELECT b.rowid, b.id, CAST(b.content_text AS BLOB), bv.content_hash, bv.dimensions, "
            "LENGTH(bv.vector_blob), bv.case_id FROM blocks b "
            "LEFT JOIN block_vectors bv ON bv.block_id = b.id AND bv.model_id = ?1 "
            f"WHERE b.case_id = ?2 AND b.rowid > ?3 AND {INDEXABLE} ORDER BY b.rowid LIMIT ?4",
            (self.model_id, self.case_id, self.after, PAGE_ROWS)).fetchall()
        self.done = len(rows) < PAGE_ROWS
        out = []
        for rowid, block_id, raw, stored_hash, dims, blob_len, stored_case in rows:
            self.after = rowid
            self.total += 1
            raw = bytes(raw)
            digest = hashlib.sha256(raw).hexdigest()
            current = (stored_hash == digest and stored_case == self.case_id and isinstance(dims, int)
                       and dims > 0 and blob_len == 4 * dims and self.dimensions in (None, dims))
            if current and not self.force:
                self.skipped += 1
            else:
                out.append((block_id, raw, digest))
        return out


def _embed_local(items):
    """(block id, vector blob, content hash) of each (id, text bytes, hash)."""
    return [(block_id, semantic.embed_blob(raw.decode("utf-8", "replace")), digest)
            for block_id, raw, digest in items]


class Writer:
    """Upserts vectors in BEGIN IMMEDIATE transactions of WRITE_ROWS rows."""

    def __init__(self, conn, case_id, model_id):
        self.conn, self.case_id, self.model_id = conn, case_id, model_id
        self.rows = []

    def add(self, vectors):
        for block_id, blob, digest in vectors:
            self.rows.append((block_id, self.case_id, self.model_id, len(blob) // 4, blob, digest))
        if len(self.rows) >= WRITE_ROWS:
            self.flush()

    def flush(self):
        if not self.rows:
            return
        with write_transaction(self.conn):
            self.conn.executemany(
                "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(block_id, model_id) DO UPDATE SET "
                "case_id = excluded.case_id, dimensions = excluded.dimensions, vector_blob = excluded.vector_blob, "
                "content_hash = excluded.content_hash, updated_at = CURRENT_TIMESTAMP", self.rows)
        self.rows = []


def _open(db):
    """The vault, committing with synchronous NORMAL as the application does
    (the write-ahead log is synced at checkpoints), texts read lossily."""
    conn = open_vault(db)
    conn.execute("PRAGMA synchronous = NORMAL")
    conn.text_factory = lambda b: b.decode("utf-8", "replace")
    return conn


def _workers():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def _run_local(db, todo, writer_for):
    """Embeds the todo blocks; a large case on a pool of worker processes,
    forked before the vault is opened again so that no child holds it."""
    conn = _open(db)
    items = []
    while not todo.done and len(items) < INLINE_BLOCKS:
        items += todo.page(conn)
    if todo.done:
        writer = writer_for(conn)
        writer.add(_embed_local(items))
        return conn, writer
    conn.close()
    ctx = multiprocessing.get_context("fork")
    workers = _workers()
    with ctx.Pool(workers) as pool:
        conn = _open(db)
        writer = writer_for(conn)
        pending = collections.deque()
        while items or not todo.done or pending:
            while len(pending) < 2 * workers and (items or not todo.done):
                if len(items) < WORK_ITEMS and not todo.done:
                    items += todo.page(conn)
                    continue
                pending.append(pool.apply_async(_embed_local, (items[:WORK_ITEMS],)))
                items = items[WORK_ITEMS:]
            if pending:
                writer.add(pending.popleft().get())
    return conn, writer


def _run_remote(db, todo, writer_for, endpoint):
    conn = _open(db)
    writer = writer_for(conn)
    items = []
    while items or not todo.done:
        if len(items) < REMOTE_BATCH and not todo.done:
            items += todo.page(conn)
            continue
        batch, items = items[:REMOTE_BATCH], items[REMOTE_BATCH:]
        texts = [raw.decode("utf-8", "replace") for _id, raw, _h in batch]
        vectors = model_http.embed_texts(endpoint, texts, on_retry=lambda reason: print(
            f"embed: retrying after: {reason}", file=sys.stderr))
        if todo.dimensions is None:
            todo.dimensions = len(vectors[0])
        if len(vectors[0]) != todo.dimensions:
            raise RunnerError(3, "BAD_RESPONSE", f"embeddings endpoint answered vectors of {len(vectors[0])} "
                              f"dimensions where the case's are of {todo.dimensions}; rebuild with force")
        try:
            blobs = [struct.pack("<%df" % len(v), *v) for v in vectors]
        except OverflowError:
            raise RunnerError(3, "BAD_RESPONSE", "embeddings endpoint answered a number too large for a vector") from None
        writer.add([(block_id, blob, digest) for (block_id, _raw, digest), blob in zip(batch, blobs)])
    return conn, writer


def _finish(conn, case_id, model_id, dimensions):
    """Drops vectors of blocks no longer indexable, makes the model the
    active one and answers the case's stored vectors of the model."""
    with write_transaction(conn):
        conn.execute(
            "DELETE FROM block_vectors WHERE case_id = ?1 AND model_id = ?2 AND block_id NOT IN "
            f"(SELECT b.id FROM blocks b WHERE b.case_id = ?1 AND {INDEXABLE})", (case_id, model_id))
        if dimensions:
            conn.execute("UPDATE embedding_meta SET is_active = 0 WHERE model_id <> ?1 AND is_active <> 0", (model_id,))
            conn.execute(
                "INSERT INTO embedding_meta (model_id, dimensions, is_active, created_at) "
                "VALUES (?1, ?2, 1, CURRENT_TIMESTAMP) ON CONFLICT(model_id) DO UPDATE SET "
                "dimensions = excluded.dimensions, is_active = 1, created_at = CURRENT_TIMESTAMP",
                (model_id, dimensions))
        return conn.execute("SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2",
                            (case_id, model_id)).fetchone()[0]


def _stored_dimensions(db, model_id):
    conn = open_vault(db)
    try:
        row = conn.execute("SELECT dimensions FROM embedding_meta WHERE model_id = ?", (model_id,)).fetchone()
        return row[0] if row and isinstance(row[0], int) and row[0] > 0 else None
    finally:
        conn.close()


def _case_exists(db, case_id):
    conn = open_vault(db)
    try:
        return conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is not None
    finally:
        conn.close()


@subcommand("embed", add_arguments)
def run(args):
    started = time.monotonic()
    config = read_config_stdin() if args.config_stdin else {}
    provider = args.provider.strip()
    if not args.db:
        print("embed: --db is required", file=sys.stderr)
        return 2
    if not provider:
        print(f"embed: the provider is blank; use {LOCAL_PROVIDER} or an OpenAI-compatible provider "
              "with --model and --base-url", file=sys.stderr)
        return 2
    endpoint = None
    if provider == LOCAL_PROVIDER:
        model_id, dimensions = semantic.MODEL_ID, semantic.DIMENSIONS
    else:
        model = (args.model or "").strip()
        base_url = (args.base_url or "").strip()
        if not model or not base_url:
            print(f"embed: provider {provider!r} needs --model and --base-url", file=sys.stderr)
            return 2
        try:
            endpoint = model_http.Endpoint({"base_url": base_url, "model": model,
                                            "api_key": config.get("api_key") or ""}, "embeddings")
        except RunnerError as exc:
            print(f"embed: {exc.message}", file=sys.stderr)
            return 2
        model_id, dimensions = model, None if args.force else _stored_dimensions(args.db, model)
    if not _case_exists(args.db, args.case_id):
        print(f"embed: no case {args.case_id!r} in the vault", file=sys.stderr)
        return 1
    todo = Todo(args.case_id, model_id, dimensions, args.force)

    def writer_for(conn):
        return Writer(conn, args.case_id, model_id)

    try:
        if endpoint is None:
            conn, writer = _run_local(args.db, todo, writer_for)
        else:
            conn, writer = _run_remote(args.db, todo, writer_for, endpoint)
    except RunnerError as exc:
        print(f"embed: {exc.message}", file=sys.stderr)
        return exc.exit_code or 1
    try:
        writer.flush()
        indexed = _finish(conn, args.case_id, model_id, todo.dimensions)
    finally:
        conn.close()
    emit({"case_id": args.case_id, "provider": provider, "model_id": model_id,
          "dimensions": todo.dimensions or 0, "total_blocks": todo.total, "indexed_blocks": indexed,
          "skipped_cached": todo.skipped, "elapsed_ms": int((time.monotonic() - started) * 1000)})
    return 0
