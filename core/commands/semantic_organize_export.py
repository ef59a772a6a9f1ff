"""``semantic-organize-export``: a semantic plan written out as folders,
with the lawyer's own folders, under a target folder.

    core.cli --db DB --vault-root ROOT semantic-organize-export --case-id ID --target-dir DIR --config-stdin

Standard input: {custom_folders, items, plan_summary, instruction,
include_source}. ``custom_folders`` lists {key, name} (or names); each item
{doc_id, folder} goes to the custom folder whose key or name is its folder,
else to a folder of that name; items of other cases or unknown documents are
left out. Written through core.filing.folder_export (nothing overwritten, manifests
as the filing export). Prints {status: "ok", target_dir, created_dirs,
exported_docs, written, kept, moved, skipped, links}.
"""

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault, runs_folder
from core.filing import folder_export
from core.filing.export_fs import export_target


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def folder_names(custom):
    """key or name -> folder name on disk."""
    names = {}
    for f in custom if isinstance(custom, list) else []:
        if isinstance(f, str):
            f = {"key": f, "name": f}
        if isinstance(f, dict) and isinstance(f.get("name"), str) and f["name"].strip():
            name = folder_export.safe_name(f["name"])
            names[str(f.get("key") or f["name"])] = name
            names[f["name"]] = name
    return names


def placements(conn, case_id, config):
    names = folder_names(config.get("custom_folders"))
    docs = {d["id"]: d for d in folder_export.documents(conn, case_id)}
    out = []
    for item in config.get("items") if isinstance(config.get("items"), list) else []:
        if not isinstance(item, dict) or item.get("doc_id") not in docs:
            continue
        folder = str(item.get("folder") or item.get("folder_key") or "")
        folder = names.get(folder) or folder_export.safe_name(folder, "未归类")
        out.append((folder, docs[item["doc_id"]]))
    return out, sorted(set(names.values()))


@subcommand("semantic-organize-export", add_arguments)
def run(args):
    config = read_config_stdin() if args.config_stdin else {}
    target = export_target(args.target_dir)
    conn = open_vault(args.db)
    try:
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (args.case_id,)).fetchone() is None:
            raise LookupError(f"case not found: {args.case_id}")
        places, dirs = placements(conn, args.case_id, config)
        stats = folder_export.export(conn, args.case_id, args.vault_root, runs_folder(args.db, args.vault_root),
                                     target, places,
                                     config.get("include_source", True) is not False, dirs=dirs)
    finally:
        conn.close()
    emit({"status": "ok", "target_dir": target, **stats})
    return 0
