"""``organize-catalogs``: the evidence catalogs (证据目录 / 证据清单) among a
case's documents.

    core.cli --db DB --vault-root ROOT organize-catalogs --case-id ID --config-stdin

Standard input: {"doc_ids": [...] or null} (null: every document of the
case). Prints {case_id, catalogs: [{doc_id, title, page_ids, entries: [{no,
title, pages}]}]}: a catalog is a document whose title or opening text
carries the mark and whose text holds rows numbered 1, 2, 3 … after it;
``pages`` is [first, last] when the row names them, else null. Reads only;
an unknown case exits 1.
"""

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault
from core.filing import dossier


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")


@subcommand("organize-catalogs", add_arguments)
def run(args):
    config = read_config_stdin() if args.config_stdin else {}
    conn = open_vault(args.db)
    try:
        dossier.require_case(conn, args.case_id)
        docs = dossier.load_documents(conn, args.case_id, config.get("doc_ids"))
    finally:
        conn.close()
    emit({"case_id": args.case_id, "catalogs": dossier.detect_catalogs(docs)})
    return 0
