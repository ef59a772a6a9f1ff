"""The rules extraction of a case (``extract --mode rules``), document by
document, with a record that keeps what each document gave.

What the rules find in a document depends on its own blocks alone
(``core.case_rules.entity_rules.read_document``): its timeline events, amounts and
seals are rows of ``entities_events``, ``entities_finance`` and
``entities_stamps`` (identifiers ``evr_``, ``finr_``, ``stpr_``) that name
it, and the parties it names are kept in its record (``rules_doc_records``)
with the two things that decide whether the record still holds:

- the document's text version (``doc_text_versions``), which the vault's
  triggers raise on every write of one of its blocks, whoever writes it
  (an import, a verbatim edit, a deleted document, a term correction, a
  dossier that moves pages and blocks between documents);
- the digest of the rules' own source (``rules_digest``).

A run reads again only the documents whose record does not hold, replaces
their rows and records, then reconciles the case's persons with the parties
of every record (``core.case_rules.party_rules``), which reads the documents' scope and
the persons as they are now. Its cost follows what changed; its result is
that of a run over every document. Blocks without a document are kept
under the document identifier "".

A case without any record (its first run) loses every rules row first, as a
run over every document does. A vault without the record's tables gets a
run over every document and no record.
"""

import sys

from core.basics import jsonlite as json
from core.basics.sha import sha256
from core.basics.vault import write_transaction
from core.case_rules.entity_rules import ROW_COLUMNS, document_parties, read_document
from core.case_rules.party_rules import reconcile_parties

RULE_PREFIXES = {"entities_events": "evr_", "entities_finance": "finr_", "entities_stamps": "stpr_"}
_RULE_MODULES = ("core.case_rules.entity_rules", "core.case_rules.names", "core.case_rules.party_rules", __name__)
_PROGRESS_EVERY = 50


def rules_digest():
    """Hex digest of the source of the modules whose rules fill a record."""
    digest = sha256()
    for name in _RULE_MODULES:
        with open(sys.modules[name].__file__, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:32]


def _of_document(bucket):
    """SQL condition and parameters for the rows of a record's document."""
    return ("doc_id = ?", (bucket,)) if bucket else ("(doc_id IS NULL OR doc_id = '')", ())


class CaseRecord:
    """The document versions and records of one case, read once."""

    def __init__(self, conn, case_id):
        self.conn, self.case_id = conn, case_id
        self.digest = rules_digest()
        self.kept = conn.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                 "('doc_text_versions', 'rules_doc_records')").fetchone()[0] == 2
        self.records = {}
        if self.kept:
            self.versions = dict(conn.execute("SELECT doc_id, version FROM doc_text_versions WHERE case_id = ?",
                                              (case_id,)).fetchall())
            for row in conn.execute("SELECT doc_id, text_version, rules_digest, parties_json, event_count, "
                                    "finance_count, seal_count, block_count FROM rules_doc_records "
                                    "WHERE case_id = ?", (case_id,)):
                self.records[row[0]] = list(row[1:])
        else:
            self.versions = {bucket: None for (bucket,) in conn.execute(
                "SELECT DISTINCT COALESCE(doc_id, '') FROM blocks WHERE case_id = ?", (case_id,))}

    def stale(self):
        """The documents whose record does not hold, in document order."""
        out = set(self.records) - set(self.versions)
        for bucket, version in self.versions.items():
            record = self.records.get(bucket)
            if record is None or version is None or record[0] != version or record[1] != self.digest:
                out.add(bucket)
        return sorted(out)

    def blocks(self, bucket):
        where, params = _of_document(bucket)
        return self.conn.execute(f"SELECT id, doc_id, page_id, content_text FROM blocks WHERE case_id = ? AND {where} "
                                 "ORDER BY page_id, block_index, id", (self.case_id,) + params).fetchall()

    def refresh(self, progress):
        """Reads the stale documents again and replaces their rows and
        records; (documents read, blocks read)."""
        stale = self.stale()
        # Every stale document's rows go before any is written: a block
        # moved between two of them keeps the identifiers of its rows.
        if self.records:
            for bucket in stale:
                self._delete_rows(bucket)
        else:  # the case's first run: every earlier rules row goes
            self._delete_rows(None)
        blocks_read = 0
        for index, bucket in enumerate(stale, start=1):
            found = read_document(self.case_id, self.blocks(bucket))
            for table, columns in ROW_COLUMNS.items():
                self.conn.executemany(f"INSERT OR IGNORE INTO {table} ({', '.join(columns)}) VALUES "
                                      f"({', '.join('?' * len(columns))})", found["rows"][table])
            self._store(bucket, found)
            blocks_read += found["blocks"]
            if progress and (index % _PROGRESS_EVERY == 0 or index == len(stale)):
                progress({"message": f"规则抽取 {index}/{len(stale)} 份文书", "done": index, "total": len(stale)})
        return len(stale), blocks_read

    def _delete_rows(self, bucket):
        """The rules rows of one document, or of the whole case (None)."""
        where, params = _of_document(bucket) if bucket is not None else ("1", ())
        for table, prefix in RULE_PREFIXES.items():
            self.conn.execute(f"DELETE FROM {table} WHERE case_id = ? AND {where} AND id LIKE ? ESCAPE '\\'",
                              (self.case_id,) + params + (prefix.replace("_", "\\_") + "%",))

    def _store(self, bucket, found):
        version = self.versions.get(bucket)
        counts = [len(found["rows"][table]) for table in RULE_PREFIXES]
        record = [version, self.digest, json.dumps(found["parties"], ensure_ascii=False)] + counts + [found["blocks"]]
        self.records[bucket] = record
        if not self.kept:
            return
        if version is None:
            self.conn.execute("DELETE FROM rules_doc_records WHERE case_id = ? AND doc_id = ?", (self.case_id, bucket))
            return
        self.conn.execute(
            "INSERT INTO rules_doc_records (case_id, doc_id, text_version, rules_digest, parties_json, event_count, "
            "finance_count, seal_count, block_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (case_id, doc_id) "
            "DO UPDATE SET text_version = excluded.text_version, rules_digest = excluded.rules_digest, "
            "parties_json = excluded.parties_json, event_count = excluded.event_count, "
            "finance_count = excluded.finance_count, seal_count = excluded.seal_count, "
            "block_count = excluded.block_count", [self.case_id, bucket] + record)

    def parties(self, fresh=None):
        """{doc id: {key: (name, role)}} of every record in document order
        (None for blocks without a document); ``fresh`` maps documents to
        parties read now, in place of their record's."""
        fresh = fresh or {}
        found = {}
        for bucket in sorted(set(self.records) | set(fresh)):
            parties = fresh[bucket] if bucket in fresh else json.loads(self.records[bucket][2])
            if parties:
                found[bucket or None] = {key: (name, role) for key, name, role in parties}
        return found

    def totals(self):
        """Events, finance rows, seals and blocks with text of the case."""
        return [sum(r[i] for r in self.records.values()) for i in range(3, 7)]


def _require_case(conn, case_id):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise LookupError(f"case not found: {case_id}")


def extract_case(conn, case_id, progress=None):
    """Runs the rules over the case's changed documents and reconciles its
    persons, in one write transaction; returns the counts. ``progress``
    gets a line every 50 documents read and after the last."""
    with write_transaction(conn):
        _require_case(conn, case_id)
        record = CaseRecord(conn, case_id)
        documents_read, blocks_read = record.refresh(progress)
        stats = {"records": len(record.records), "documents_read": documents_read, "blocks_read": blocks_read}
        stats["parties"] = reconcile_parties(conn, case_id, record.parties(), stats)
    stats["events"], stats["finance"], stats["seals"], stats["blocks"] = record.totals()
    return stats


def case_parties(conn, case_id):
    """The parties each document of the case names, for the reconciliation
    of ``core.case_rules.party_rules``: from the records that hold, and read now from
    the blocks of the others (nothing is written)."""
    record = CaseRecord(conn, case_id)
    fresh = {bucket: document_parties(record.blocks(bucket)) for bucket in record.stale()}
    return record.parties(fresh)


def reconcile_case_parties(conn, case_id):
    """Reconciles the persons of one case in a write transaction of its
    own; returns what it changed.

    Raises LookupError when the case does not exist (nothing is written)."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise LookupError(f"case not found: {case_id}")
        stats = reconcile_parties(conn, case_id, case_parties(conn, case_id))
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    return stats
