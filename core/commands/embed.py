"""``embed``: (re)computes the stored block vectors of one case.

    core.cli --db DB --vault-root ROOT embed --case-id ID --provider P
             [--model M] [--base-url URL] [--force] [--config-stdin]

Embeds ``content_text`` of the case's blocks that have text to index (the
blocks the application's embedding status counts) into ``block_vectors``,
one row per block and model with the SHA-256 of the text as
``content_hash``. A stored vector whose hash is current is kept unless
``--force``; vectors of blocks no longer counted are dropped; the model's
``embedding_meta`` row becomes the only active one.

- ``--provider local_builtin``: the built-in embedder of ``core.retrieval.semantic``
  ("local-legal-tfidf-256", 256 dimensions), on a worker process per CPU
  for large cases; only this process writes the vault.
- any other provider: an OpenAI-compatible ``POST {base_url}/embeddings``
  (``core.models.model_http``) with ``--model`` and ``--base-url`` required and the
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
import queue
import struct
import sys
import threading
import time

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault, write_transaction
from core.intake.transcribe import RunnerError
from core.models import model_http
from core.retrieval import semantic

LOCAL_PROVIDER = "local_builtin"
INDEXABLE = "LENGTH(TRIM(COALESCE(b.content_text, ''))) > 0"
RANGE_BLOCKS = 512         # blocks read (and, locally, embedded) as one piece of work
WRITE_ROWS = 32768         # vectors written per transaction
REMOTE_BATCH = 64          # texts per embeddings request
INLINE_BLOCKS = 4096       # a case with fewer blocks is embedded without worker processes


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--provider", required=True)
    parser.add_argument("--model")
    parser.add_argument("--base-url")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


class Plan:
    """What a run embeds: the vault, the case, the model and its expected
    dimensions (None while unknown), and whether stored vectors are kept."""

    def __init__(self, db, case_id, model_id, dimensions, force):
        self.db, self.case_id, self.model_id, self.dimensions, self.force = db, case_id, model_id, dimensions, force


class Piece:
    """One range of blocks read: how many were indexable, how many kept
    their stored vector, and the others as parallel lists."""

    def __init__(self):
        self.total = 0
        self.skipped = 0
        self.ids, self.texts, self.digests = [], [], []


def _open(db):
    """The vault, its texts read lossily."""
    conn = open_vault(db)
    conn.text_factory = lambda b: b.decode("utf-8", "replace")
    return conn


def _open_writer(db):
    """The connection that writes the vectors: its commits do not checkpoint
    (a run writes about 1 KiB per block); _finish checkpoints once."""
    conn = _open(db)
    conn.execute("PRAGMA wal_autocheckpoint = 0")
    return conn


def _ranges(conn, case_id):
    """(first, last) row identifiers of the case's blocks, RANGE_BLOCKS at a time."""
    rowids = [r[0] for r in conn.execute("SELECT rowid FROM blocks WHERE case_id = ? ORDER BY rowid", (case_id,))]
    return [(rowids[i], rowids[min(i + RANGE_BLOCKS, len(rowids)) - 1]) for i in range(0, len(rowids), RANGE_BLOCKS)]


def _read_piece(conn, plan, first, last):
    """The indexable blocks of the case in the rowid range, compared with
    their stored vectors by the SHA-256 of the text's bytes (with --force
    every block is embedded again, so the stored ones are not read)."""
    piece = Piece()
    if plan.force:
        rows = conn.execute(
            "SELECT b.id, CAST(b.content_text AS BLOB), NULL, NULL, NULL, NULL FROM blocks b "
            f"WHERE b.case_id = ?1 AND b.rowid BETWEEN ?2 AND ?3 AND {INDEXABLE}", (plan.case_id, first, last))
    else:
        rows = conn.execute(
            "SELECT b.id, CAST(b.content_text AS BLOB), bv.content_hash, bv.dimensions, LENGTH(bv.vector_blob), "
            "bv.case_id FROM blocks b LEFT JOIN block_vectors bv ON bv.block_id = b.id AND bv.model_id = ?1 "
            f"WHERE b.case_id = ?2 AND b.rowid BETWEEN ?3 AND ?4 AND {INDEXABLE}",
            (plan.model_id, plan.case_id, first, last))
    for block_id, raw, stored_hash, dims, blob_len, stored_case in rows:
        piece.total += 1
        raw = bytes(raw)
        digest = hashlib.sha256(raw).hexdigest()
        current = (stored_hash == digest and stored_case == plan.case_id and isinstance(dims, int)
                   and dims > 0 and blob_len == 4 * dims and plan.dimensions in (None, dims))
        if current:
            piece.skipped += 1
            continue
        piece.ids.append(block_id)
        piece.texts.append(raw)
        piece.digests.append(digest)
    return piece


def _embed_piece(conn, plan, first, last):
    """Reads a range and embeds its changed blocks with the built-in
    embedder; `texts` then holds the vector blobs."""
    piece = _read_piece(conn, plan, first, last)
    piece.texts = semantic.embed_blobs([raw.decode("utf-8", "replace") for raw in piece.texts])
    return piece


_worker_conn = None


def _worker_embed(plan, first, last):
    """_embed_piece in a worker process, on a connection of its own (read only)."""
    global _worker_conn
    if _worker_conn is None:
        _worker_conn = _open(plan.db)
    return _embed_piece(_worker_conn, plan, first, last)


class Writer:
    """Stores vectors in BEGIN IMMEDIATE transactions of WRITE_ROWS rows and
    counts what it was given."""

    def __init__(self, conn, plan):
        self.conn, self.plan = conn, plan
        self.rows = []
        self.total = self.skipped = 0

    def add(self, piece, blobs):
        self.total += piece.total
        self.skipped += piece.skipped
        for block_id, blob, digest in zip(piece.ids, blobs, piece.digests):
            self.rows.append((block_id, self.plan.case_id, self.plan.model_id, len(blob) // 4, blob, digest))
        if len(self.rows) >= WRITE_ROWS:
            self.flush()

    def flush(self):
        if not self.rows:
            return
        # A stored vector filed under another case (its block moved) is
        # taken over by this case.
        with write_transaction(self.conn):
            self.conn.executemany(
                "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(block_id, model_id) DO UPDATE SET "
                "case_id = excluded.case_id, dimensions = excluded.dimensions, vector_blob = excluded.vector_blob, "
                "content_hash = excluded.content_hash, updated_at = CURRENT_TIMESTAMP", self.rows)
        self.rows = []


def _workers():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def _run_local(plan):
    """Embeds the case with the built-in embedder; a large case on a pool of
    worker processes that read their ranges themselves, forked before this
    process opens the vault again so that no child inherits a connection."""
    conn = _open_writer(plan.db)
    ranges = _ranges(conn, plan.case_id)
    if len(ranges) * RANGE_BLOCKS <= INLINE_BLOCKS:
        writer = Writer(conn, plan)
        for first, last in ranges:
            piece = _embed_piece(conn, plan, first, last)
            writer.add(piece, piece.texts)
        return writer
    conn.close()
    workers = _workers()
    thread = _WriterThread(plan)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        thread.start()
        try:
            pending = collections.deque()
            for first, last in ranges:
                pending.append(pool.apply_async(_worker_embed, (plan, first, last)))
                if len(pending) >= 4 * workers and thread.error is None:
                    thread.queue.put(pending.popleft().get())
            while pending and thread.error is None:
                thread.queue.put(pending.popleft().get())
        finally:
            thread.queue.put(None)
            thread.join()
    if thread.error is not None:
        raise thread.error
    thread.writer.conn = _open_writer(plan.db)
    return thread.writer


class _WriterThread(threading.Thread):
    """Writes the pieces put on its queue through a connection of its own,
    so that the workers are fed while a transaction is written; None ends
    it. A failure is kept in `error`, and later pieces are read and dropped
    so that the feeder never blocks."""

    def __init__(self, plan):
        super().__init__(daemon=True)
        self.plan = plan
        self.queue = queue.Queue(maxsize=16)
        self.writer = None
        self.error = None

    def run(self):
        try:
            conn = _open_writer(self.plan.db)
            try:
                self.writer = Writer(conn, self.plan)
                while (piece := self.queue.get()) is not None:
                    self.writer.add(piece, piece.texts)
                self.writer.flush()
            finally:
                conn.close()
        except Exception as exc:  # noqa: BLE001 - handed to the main thread
            self.error = exc
            while self.queue.get() is not None:
                pass


def _remote_blobs(endpoint, plan, texts):
    vectors = model_http.embed_texts(endpoint, [raw.decode("utf-8", "replace") for raw in texts],
                                     on_retry=lambda reason: print(f"embed: retrying after: {reason}", file=sys.stderr))
    if plan.dimensions is None:
        plan.dimensions = len(vectors[0])
    if len(vectors[0]) != plan.dimensions:
        raise RunnerError(3, "BAD_RESPONSE", f"embeddings endpoint answered vectors of {len(vectors[0])} "
                          f"dimensions where the case's are of {plan.dimensions}; rebuild with force")
    try:
        return [struct.pack("<%df" % len(v), *v) for v in vectors]
    except OverflowError:
        raise RunnerError(3, "BAD_RESPONSE", "embeddings endpoint answered a number too large for a vector") from None


def _run_remote(plan, endpoint):
    """Embeds the case's changed blocks through the endpoint, REMOTE_BATCH
    texts a request."""
    conn = _open_writer(plan.db)
    writer = Writer(conn, plan)
    for first, last in _ranges(conn, plan.case_id):
        piece = _read_piece(conn, plan, first, last)
        blobs = []
        for i in range(0, len(piece.texts), REMOTE_BATCH):
            blobs += _remote_blobs(endpoint, plan, piece.texts[i:i + REMOTE_BATCH])
        writer.add(piece, blobs)
    return writer


def _finish(conn, case_id, model_id, dimensions, total):
    """Drops vectors of blocks no longer indexable, makes the model the
    active one and answers the case's stored vectors of the model. Every
    indexable block holds one vector now, so only a count above `total`
    leaves vectors to drop."""
    with write_transaction(conn):
        count = "SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2"
        if conn.execute(count, (case_id, model_id)).fetchone()[0] > total:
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
        indexed = conn.execute(count, (case_id, model_id)).fetchone()[0]
    conn.execute("PRAGMA wal_checkpoint(PASSIVE)")
    return indexed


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
    plan = Plan(args.db, args.case_id, model_id, dimensions, args.force)
    try:
        writer = _run_local(plan) if endpoint is None else _run_remote(plan, endpoint)
    except RunnerError as exc:
        print(f"embed: {exc.message}", file=sys.stderr)
        return exc.exit_code or 1
    try:
        writer.flush()
        indexed = _finish(writer.conn, args.case_id, model_id, plan.dimensions, writer.total)
    finally:
        writer.conn.close()
    emit({"case_id": args.case_id, "provider": provider, "model_id": model_id,
          "dimensions": plan.dimensions or 0, "total_blocks": writer.total, "indexed_blocks": indexed,
          "skipped_cached": writer.skipped, "elapsed_ms": int((time.monotonic() - started) * 1000)})
    return 0
