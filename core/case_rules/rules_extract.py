"""The rules extraction of a case (``extract --mode rules``), document by
document, with a record that keeps what each document gave.

What the rules find in a document depends on its own blocks alone
(``core.case_rules.entity_rules.read_document``): its timeline events, amounts and
seals are rows of ``entities_events``, ``entities_finance`` and
``entities_stamps`` (identifiers ``evr_``, ``finr_``, ``stpr_``) that name
it, and its record (``rules_doc_records``, with the parties it names in
``rules_doc_parties``) keeps the two things that decide whether the record
still holds:

- the document's text version (``doc_text_versions``), which the vault's
  triggers raise on every write of one of its blocks, whoever writes it
  (an import, a verbatim edit, a deleted document, a term correction, a
  dossier that moves pages and blocks between documents);
- the digest of the rules' own source (``rules_digest``).

A run reads again only the documents whose record does not hold, replaces
their rows and records, then reconciles the case's persons with the parties
of every record (``core.case_rules.party_rules``), which reads the documents' scope and
the persons as they are now, and lets go the untouched persons that only
the replaced records named (``core.case_rules.unnamed_persons``); the merge
of every record's parties runs in SQLite over their key index. Its cost
follows what changed; its result is that of a run that reads every
document again. Blocks without a document are kept under the document
identifier "".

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
    """The records of one case, read from the vault as they are needed."""

    def __init__(self, conn, case_id):
        self.conn, self.case_id = conn, case_id
        self.digest = rules_digest()
        self.kept = conn.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                 "('doc_text_versions', 'rules_doc_records', 'rules_doc_parties')").fetchone()[0] == 3
        # Without the tables a run reads every document and keeps its
        # records here only: {bucket: [parties, counts...]}.
        self.unkept = {}

    def stale(self):
        """The documents whose record does not hold, in document order."""
        if not self.kept:
            return sorted(bucket for (bucket,) in self.conn.execute(
                "SELECT DISTINCT COALESCE(doc_id, '') FROM blocks WHERE case_id = ?", (self.case_id,)))
        return sorted(bucket for (bucket,) in self.conn.execute(
            "SELECT v.doc_id FROM doc_text_versions v LEFT JOIN rules_doc_records r "
            "ON r.case_id = v.case_id AND r.doc_id = v.doc_id WHERE v.case_id = ?1 AND "
            "(r.doc_id IS NULL OR r.text_version IS NOT v.version OR r.rules_digest IS NOT ?2) "
            "UNION SELECT r.doc_id FROM rules_doc_records r WHERE r.case_id = ?1 AND NOT EXISTS "
            "(SELECT 1 FROM doc_text_versions v WHERE v.case_id = r.case_id AND v.doc_id = r.doc_id)",
            (self.case_id, self.digest)))

    def named_keys(self, buckets):
        """The party keys that the kept records of ``buckets`` name."""
        if not self.kept or not buckets:
            return set()
        return {key for (key,) in self.conn.execute(
            "SELECT DISTINCT party_key FROM rules_doc_parties WHERE case_id = ? AND doc_id IN "
            "(SELECT value FROM json_each(?))", (self.case_id, json.dumps(buckets, ensure_ascii=False)))}

    def _versions(self, stale):
        """{bucket: text version} of the given documents."""
        if not self.kept:
            return {}
        return dict(self.conn.execute(
            "SELECT doc_id, version FROM doc_text_versions WHERE case_id = ? AND doc_id IN "
            "(SELECT value FROM json_each(?))", (self.case_id, json.dumps(stale, ensure_ascii=False))))

    def blocks(self, bucket):
        # "+case_id" keeps the planner on the document's index.
        where, params = _of_document(bucket)
        return self.conn.execute(f"SELECT id, doc_id, page_id, content_text FROM blocks WHERE +case_id = ? AND "
                                 f"{where} ORDER BY page_id, block_index, id", (self.case_id,) + params).fetchall()

    def refresh(self, progress):
        """Reads the stale documents again and replaces their rows and
        records; (documents read, blocks read, the keys their records named
        before)."""
        stale = self.stale()
        versions = self._versions(stale)
        named_before = self.named_keys(stale)
        # Every stale document's rows go before any is written: a block
        # moved between two of them keeps the identifiers of its rows.
        if self.kept and self.conn.execute("SELECT 1 FROM rules_doc_records WHERE case_id = ? LIMIT 1",
                                           (self.case_id,)).fetchone():
            for bucket in stale:
                self._delete_rows(bucket)
        else:  # the case's first run: every earlier rules row goes
            self._delete_rows(None)
            if self.kept:
                self.conn.execute("DELETE FROM rules_doc_parties WHERE case_id = ?", (self.case_id,))
        blocks_read = 0
        for index, bucket in enumerate(stale, start=1):
            found = read_document(self.case_id, self.blocks(bucket))
            for table, columns in ROW_COLUMNS.items():
                self.conn.executemany(f"INSERT OR IGNORE INTO {table} ({', '.join(columns)}) VALUES "
                                      f"({', '.join('?' * len(columns))})", found["rows"][table])
            self._store(bucket, versions.get(bucket), found)
            blocks_read += found["blocks"]
            if progress and (index % _PROGRESS_EVERY == 0 or index == len(stale)):
                progress({"message": f"规则抽取 {index}/{len(stale)} 份文书", "done": index, "total": len(stale)})
        return len(stale), blocks_read, named_before

    def _delete_rows(self, bucket):
        """The rules rows of one document, or of the whole case (None)."""
        where, params = _of_document(bucket) if bucket is not None else ("1", ())
        for table, prefix in RULE_PREFIXES.items():
            self.conn.execute(f"DELETE FROM {table} WHERE case_id = ? AND {where} AND id LIKE ? ESCAPE '\\'",
                              (self.case_id,) + params + (prefix.replace("_", "\\_") + "%",))

    def _store(self, bucket, version, found):
        counts = [len(found["rows"][table]) for table in RULE_PREFIXES] + [found["blocks"]]
        if not self.kept:
            self.unkept[bucket] = [found["parties"]] + counts
            return
        self.conn.execute("DELETE FROM rules_doc_parties WHERE case_id = ? AND doc_id = ?", (self.case_id, bucket))
        if version is None:
            self.conn.execute("DELETE FROM rules_doc_records WHERE case_id = ? AND doc_id = ?", (self.case_id, bucket))
            return
        self.conn.execute(
            "INSERT INTO rules_doc_records (case_id, doc_id, text_version, rules_digest, event_count, finance_count, "
            "seal_count, block_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (case_id, doc_id) DO UPDATE SET "
            "text_version = excluded.text_version, rules_digest = excluded.rules_digest, "
            "event_count = excluded.event_count, finance_count = excluded.finance_count, "
            "seal_count = excluded.seal_count, block_count = excluded.block_count",
            [self.case_id, bucket, version, self.digest] + counts)
        self.conn.executemany(
            "INSERT INTO rules_doc_parties (case_id, doc_id, place, party_key, name, role) VALUES (?, ?, ?, ?, ?, ?)",
            [(self.case_id, bucket, place, key, name, role) for place, (key, name, role) in enumerate(found["parties"])])

    def parties(self, fresh=None):
        """The parties of every document, as ``core.case_rules.party_scope.scope_of``
        takes them: from the records, and from ``fresh`` ({bucket: [key,
        name, role] read now}) in place of their documents' records."""
        fresh = dict(fresh or {})
        unfolded = ("SELECT d.key, CAST(p.key AS INTEGER), json_extract(p.value, '$[0]'), "
                    "json_extract(p.value, '$[1]'), json_extract(p.value, '$[2]') FROM json_each(?) d, "
                    "json_each(d.value) p")
        if not self.kept:
            every = {bucket: record[0] for bucket, record in self.unkept.items()} | fresh
            return unfolded, (json.dumps(every, ensure_ascii=False),)
        kept = "SELECT doc_id, place, party_key, name, role FROM rules_doc_parties WHERE case_id = ?"
        if not fresh:
            return kept, (self.case_id,)
        return (kept + " AND doc_id NOT IN (SELECT value FROM json_each(?)) UNION ALL " + unfolded,
                (self.case_id, json.dumps(list(fresh), ensure_ascii=False), json.dumps(fresh, ensure_ascii=False)))

    def totals(self):
        """Records, events, finance rows, seals and blocks with text of the case."""
        if not self.kept:
            return [len(self.unkept)] + [sum(r[i] for r in self.unkept.values()) for i in range(1, 5)]
        return list(self.conn.execute(
            "SELECT COUNT(*), TOTAL(event_count), TOTAL(finance_count), TOTAL(seal_count), TOTAL(block_count) "
            "FROM rules_doc_records WHERE case_id = ?", (self.case_id,)).fetchone())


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
        documents_read, blocks_read, named_before = record.refresh(progress)
        stats = {"records": 0, "documents_read": documents_read, "blocks_read": blocks_read}
        stats["parties"] = reconcile_parties(conn, case_id, record.parties(), stats, named_before)
        totals = [int(n) for n in record.totals()]
    stats["records"] = totals[0]
    stats["events"], stats["finance"], stats["seals"], stats["blocks"] = totals[1:]
    return stats


def case_parties(conn, case_id):
    """(The parties each document of the case names, the keys that the
    records not holding named) for the reconciliation of
    ``core.case_rules.party_rules``: the parties from the records that hold,
    and read now from the blocks of the others (nothing is written)."""
    record = CaseRecord(conn, case_id)
    stale = record.stale()
    fresh = {bucket: document_parties(record.blocks(bucket)) for bucket in stale}
    return record.parties(fresh), record.named_keys(stale)


def reconcile_case_parties(conn, case_id):
    """Reconciles the persons of one case in a write transaction of its
    own; returns what it changed.

    Raises LookupError when the case does not exist (nothing is written)."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise LookupError(f"case not found: {case_id}")
        parties, named_before = case_parties(conn, case_id)
        stats = reconcile_parties(conn, case_id, parties, named_before=named_before)
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    return stats
