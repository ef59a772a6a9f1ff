"""The redaction scan of a case: automatic rules from its blocks.

What becomes a candidate text:
- the case's persons (``entities_persons``), except tombstones (role
  "excluded") and names a tombstone excludes; a person whose first document
  is excluded from the entity scope counts only when the name also occurs
  in a block the scan reads;
- labelled names in the blocks (``core.case_rules.entity_rules.find_parties``), except
  tombstoned names and names the block's document holds back as pending
  (its ``pending_entity_preview``, unless the document is "approved"): they
  wait for approval and a new scan;
- what ``core.redacting.sensitive_finders`` finds in the blocks.
Names go into "person", "org" or "authority" by their ending.

Blocks of documents whose ``entity_scope_status`` is "excluded" are not
read. A candidate that no rule of the case holds as original or alias (as
the redaction compares texts: "SMITH" is held by "Smith") becomes an
enabled 'auto' rule with a fresh token (``core.redacting.redaction``).
Existing rules are never changed beyond ``hit_count`` (the occurrences of
their original and aliases in the blocks read), so an entity keeps its
token across scans and a rule the lawyer switched off stays off; nothing is
deleted. The case records the scan (``redaction_scanned_at``, and in
``redaction_scanned_blocks`` every block the case held, read or skipped).
All of it is one write transaction.
"""

import json

from core.basics.vault import new_id, write_transaction
from core.case_rules.entity_rules import find_parties
from core.case_rules.names import name_key
from core.redacting import redaction, sensitive_finders

MIN_TEXT_CHARS = 2


def _pending_names(text):
    try:
        value = json.loads(text) if text else []
    except ValueError:
        return set()
    return {name_key(v) for v in value if isinstance(v, str)} if isinstance(value, list) else set()


def _documents(conn, case_id):
    """{doc id: (excluded, held-back names)}."""
    docs = {}
    for doc_id, status, preview in conn.execute(
            "SELECT id, entity_scope_status, pending_entity_preview FROM documents WHERE case_id = ?", (case_id,)):
        status = (status or "").strip()
        docs[doc_id] = (status == "excluded", set() if status == "approved" else _pending_names(preview))
    return docs


def _persons(conn, case_id):
    """([(name, first document)] of the case's persons that are not
    excluded, the tombstoned names)."""
    rows = conn.execute("SELECT name, person_role, first_seen_doc_id FROM entities_persons WHERE case_id = ?",
                        (case_id,)).fetchall()
    tombstones = {name_key(n) for n, role, _ in rows if role == "excluded"}
    return [(name_key(n), doc) for n, role, doc in rows
            if role != "excluded" and name_key(n) and name_key(n) not in tombstones], tombstones


class Sources:
    """What a scan reads of a case: its documents' scope, the blocks outside
    excluded documents, and the persons that count."""

    def __init__(self, conn, case_id):
        self.docs = _documents(conn, case_id)
        persons, self.tombstones = _persons(conn, case_id)
        self.blocks = []
        for doc_id, text in conn.execute("SELECT doc_id, content_text FROM blocks WHERE case_id = ? "
                                         "ORDER BY doc_id, page_id, block_index, rowid", (case_id,)):
            if text and not self.docs.get(doc_id, (False,))[0]:
                self.blocks.append((doc_id, text))
        # A person only an excluded document knows is not the case's.
        self.persons = [name for name, first_doc in persons
                        if not self.docs.get(first_doc, (False,))[0] or self._occurs(name)]

    def _occurs(self, name):
        """Whether a block read holds the name, as the redaction compares texts."""
        matcher = redaction.Matcher([name])
        return any(matcher.search(text) for _doc, text in self.blocks)

    def held_back(self, doc_id):
        return self.docs.get(doc_id, (False, set()))[1]


def party_names(conn, case_id):
    """The names of the case's persons that a scan takes."""
    return Sources(conn, case_id).persons


class _Candidates:
    def __init__(self):
        self.found = {}  # text -> category, first category wins

    def add(self, text, category):
        text = text.strip()
        if len(text) >= MIN_TEXT_CHARS:
            self.found.setdefault(text, category)


def _collect(src):
    found = _Candidates()
    for name in src.persons:
        found.add(name, sensitive_finders.classify_name(name))
    for doc_id, text in src.blocks:
        for name, _role in find_parties(text):
            key = name_key(name)
            if key not in src.tombstones and key not in src.held_back(doc_id):
                found.add(key, sensitive_finders.classify_name(key))
    for _doc, text in src.blocks:
        for _s, _e, category, value in sensitive_finders.find_sensitive(text):
            found.add(value, category)
    return found.found


def _insert_new(conn, case_id, rules, found):
    held = {redaction.match_key(t) for rule in rules for t in rule.texts()}
    taken = {rule.token for rule in rules}
    added = []
    for text, category in found.items():
        if redaction.match_key(text) in held:
            continue
        token = redaction.mint_token(taken, category, text)
        taken.add(token)
        held.add(redaction.match_key(text))
        rule_id = new_id("red_", 12)
        conn.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, "
                     "enabled, source, hit_count) VALUES (?, ?, ?, ?, '[]', ?, 1, 'auto', 0)",
                     (rule_id, case_id, category, text, token))
        added.append(rule_id)
    return added


def _count_hits(conn, blocks, rules, added):
    """Writes each rule's hit count; the number of earlier rules it changed."""
    redactor = redaction.Redactor(rules, include_disabled=True)
    hits = {}
    for _doc, text in blocks:
        for token, n in redactor.redact(text)[1].items():
            hits[token] = hits.get(token, 0) + n
    updated = 0
    for rule in rules:
        count = hits.get(rule.token, 0)
        if count != rule.hit_count:
            conn.execute("UPDATE case_redaction_entries SET hit_count = ? WHERE id = ?", (count, rule.id))
            updated += rule.id not in added
    return updated


def scan_case(conn, case_id):
    """Scans one case; the summary printed by redact-scan. Raises LookupError
    for an unknown case (nothing is written)."""
    with write_transaction(conn):
        redaction.require_case(conn, case_id)
        src = Sources(conn, case_id)
        added = _insert_new(conn, case_id, redaction.load_rules(conn, case_id), _collect(src))
        rules = redaction.load_rules(conn, case_id)
        updated = _count_hits(conn, src.blocks, rules, set(added))
        total_blocks = conn.execute("SELECT COUNT(*) FROM blocks WHERE case_id = ?", (case_id,)).fetchone()[0]
        conn.execute("UPDATE cases SET redaction_scanned_at = CURRENT_TIMESTAMP, redaction_scanned_blocks = ? "
                     "WHERE id = ?", (total_blocks, case_id))
        total, enabled = conn.execute("SELECT COUNT(*), COALESCE(SUM(enabled = 1), 0) FROM case_redaction_entries "
                                      "WHERE case_id = ?", (case_id,)).fetchone()
    return {"case_id": case_id, "added": len(added), "updated": updated, "total_entries": total,
            "enabled_entries": enabled, "scanned_blocks": len(src.blocks)}
