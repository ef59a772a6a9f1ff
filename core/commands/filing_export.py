"""``filing-export``: a case written out as the folders of the standard
scheme inside a target folder.

    core.cli --db DB --vault-root ROOT filing-export --case-id ID --target-dir DIR
        --config-stdin [--profile P] [--lang L] [--side S] [--minimal] [--md-only]

Standard input: any JSON value; an object may hold ``folder_overrides``
(document id -> folder key) and ``version_resolutions`` (group id ->
{choice: "latest", latest_doc_id}: the group's other versions go to the
working papers, 11). When the target holds numbered folders of another
scheme it prints {status: "conflicts", conflicts} and writes nothing.
Otherwise {status: "ok", target_dir, created_dirs, exported_docs, written,
kept, moved, skipped, links}. The target is made only when its parent
exists; the data root, what lies in it and what holds it are refused.
"""

import json
import os
import sys

from core.basics.registry import emit, subcommand
from core.basics.vault import open_vault, runs_folder
from core.commands.filing_propose import add_arguments as _propose_arguments
from core.commands.filing_propose import choices, proposal
from core.filing import filing_scheme as scheme
from core.filing import folder_export
from core.filing.export_fs import export_target


def add_arguments(parser):
    _propose_arguments(parser)
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--md-only", action="store_true")


def read_overrides():
    text = sys.stdin.read()
    value = json.loads(text) if text.strip() else {}
    return value if isinstance(value, dict) else {}


def _keys(plan, overrides):
    keys = {i["doc_id"]: i["target_key"] for i in plan["items"]}
    for group in plan["version_groups"]:
        res = (overrides.get("version_resolutions") or {}).get(group["group_id"])
        if isinstance(res, dict) and res.get("choice") == "latest" and res.get("latest_doc_id"):
            for d in group["docs"]:
                if d["doc_id"] != res["latest_doc_id"] and "11" in {f["key"] for f in plan["folders"]}:
                    keys[d["doc_id"]] = "11"
    for doc_id, key in (overrides.get("folder_overrides") or {}).items():
        if doc_id in keys and key in {f["key"] for f in plan["folders"]}:
            keys[doc_id] = key
    return keys


def existing_folders(target):
    try:
        return [e.name for e in os.scandir(target) if e.is_dir(follow_symlinks=False)]
    except (FileNotFoundError, NotADirectoryError):
        return []


@subcommand("filing-export", add_arguments)
def run(args):
    overrides = read_overrides() if args.config_stdin else {}
    profile, lang, side, minimal = choices(args)
    target = export_target(args.target_dir)
    conflicts = scheme.foreign_folders(existing_folders(target), lang, minimal)
    if conflicts:
        emit({"status": "conflicts", "target_dir": target, "conflicts": conflicts})
        return 0
    conn = open_vault(args.db)
    try:
        plan = proposal(conn, args.case_id, profile, lang, side, minimal)
        names = scheme.folder_names(lang, minimal)
        keys = _keys(plan, overrides)
        docs = {d["id"]: d for d in folder_export.documents(conn, args.case_id)}
        placements = [(names[keys[i]], docs[i]) for i in keys]
        stats = folder_export.export(conn, args.case_id, args.vault_root, runs_folder(args.db, args.vault_root),
                                     target, placements,
                                     not args.md_only, dirs=names.values())
    finally:
        conn.close()
    emit({"status": "ok", "target_dir": target, **stats})
    return 0
