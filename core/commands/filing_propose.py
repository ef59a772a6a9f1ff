"""``filing-propose``: the folder of the standard scheme each document of a
case belongs in.

    core.cli --db DB --vault-root ROOT filing-propose --case-id ID
        [--profile P] [--lang zh|en|ja] [--side S] [--minimal]

Prints {profile, lang, side, minimal, profiles, folders, items,
version_groups}. Documents that share a semantic group form a version
group; its latest is the last one created. An unknown case exits 1.
"""

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault
from core.filing import filing_scheme as scheme
from core.filing.folder_export import documents


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--profile")
    parser.add_argument("--lang")
    parser.add_argument("--side")
    parser.add_argument("--minimal", action="store_true")


def choices(args):
    profile = scheme.profile_of(args.profile)
    return profile, scheme.lang_of(args.lang), args.side or "na", bool(args.minimal)


def proposal(conn, case_id, profile, lang, side, minimal):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise LookupError(f"case not found: {case_id}")
    names = scheme.folder_names(lang, minimal)
    docs = documents(conn, case_id)
    items, groups = [], {}
    for doc in docs:
        key = scheme.place(doc, minimal, scheme.is_opposing(doc, side))
        span = (doc.get("page_end") or 0) - (doc.get("page_start") or 0) + 1 if doc.get("page_start") else 0
        items.append({"doc_id": doc["id"], "doc_title": doc["doc_title"], "doc_type": doc["doc_type"] or "",
                      "page_count": max(span, 0), "is_split_subset": bool(doc.get("page_start") and doc["page_start"] > 1),
                      "target_key": key, "target_display": names[key], "status": "proposed",
                      "submitting_party": doc.get("submitting_party") or "",
                      "semantic_group": doc.get("semantic_group") or "",
                      "semantic_summary": doc.get("semantic_summary") or "", "semantic_diff_note": ""})
        if doc.get("semantic_group"):
            groups.setdefault(doc["semantic_group"], []).append((doc, key))
    version_groups = []
    for gid, members in groups.items():
        if len(members) < 2:
            continue
        latest, key = members[-1]
        version_groups.append({"group_id": gid, "label": latest["doc_title"], "latest_doc_id": latest["id"],
                               "suggested_target_key": key, "old_target_key": "11",
                               "docs": [{"doc_id": d["id"], "doc_title": d["doc_title"]} for d, _ in members]})
    return {"profile": profile[0], "lang": lang, "side": side, "minimal": minimal,
            "profiles": [{"id": p[0], "name": p[1][lang], "group": p[2]} for p in scheme.PROFILES],
            "folders": scheme.folders(lang, minimal), "items": items, "version_groups": version_groups}


@subcommand("filing-propose", add_arguments)
def run(args):
    profile, lang, side, minimal = choices(args)
    conn = open_vault(args.db)
    try:
        emit(proposal(conn, args.case_id, profile, lang, side, minimal))
    finally:
        conn.close()
    return 0
