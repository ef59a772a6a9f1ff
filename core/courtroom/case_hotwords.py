"""A case's speech-recognition hot-words, read from the vault read-only.

custom: the stored list (cases.custom_hotwords_json); auto: the case's person
names (names the lawyer excluded left out) and its case number, first seen
first; all: custom then auto without case-insensitive repeats, at most 200.
Blank entries are left out everywhere, automatic entries of digits alone too.
"""

import json
import sqlite3

from core.basics.vault import check_companions, file_uri
from core.case_rules.names import name_key

MAX_ALL = 200


def _usable(word):
    return isinstance(word, str) and word.strip() != "" and not word.strip().isdigit()


def _dedupe(words, limit=None):
    seen, out = set(), []
    for word in words:
        word = word.strip()
        key = word.casefold()
        if key in seen:
            continue
        seen.add(key)
        out.append(word)
        if limit is not None and len(out) >= limit:
            break
    return out


def _custom(conn, case_id):
    row = conn.execute("SELECT custom_hotwords_json FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        return None
    try:
        stored = json.loads(row[0] or "[]")
    except ValueError:
        stored = []
    if not isinstance(stored, list):
        return []
    return _dedupe([w for w in stored if isinstance(w, str) and w.strip()])


def _auto(conn, case_id):
    rows = conn.execute("SELECT name, person_role FROM entities_persons WHERE case_id = ? "
                        "ORDER BY created_at, rowid", (case_id,)).fetchall()
    excluded = {name_key(name) for name, role in rows if role == "excluded"}
    names = [name_key(name) for name, role in rows if role != "excluded" and name_key(name) not in excluded]
    number = conn.execute("SELECT case_number FROM cases WHERE id = ?", (case_id,)).fetchone()
    words = names + ([number[0]] if number and number[0] else [])
    return _dedupe([w for w in words if _usable(w)])


def extract(db_path, case_id):
    """The three lists of a case; a case that does not exist has none."""
    check_companions(db_path)
    conn = sqlite3.connect(file_uri(db_path) + "?mode=ro", uri=True, timeout=30)
    try:
        custom = _custom(conn, case_id)
        if custom is None:
            return {"custom_hotwords": [], "auto_hotwords": [], "all_hotwords": []}
        auto = _auto(conn, case_id)
    finally:
        conn.close()
    return {"custom_hotwords": custom, "auto_hotwords": auto, "all_hotwords": _dedupe(custom + auto, MAX_ALL)}
