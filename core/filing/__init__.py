"""A case's documents in the lawyer's folders: the filing scheme
(filing_scheme), documents read for organization (dossier), semantic plans
(semantic_plan), files written whole (export_fs), exports into a folder tree
(export_tree), the keys that prove a journal ours (export_keys) and the
recovery of their journal (export_recovery), the
exports manifest (manifest) and the folder export (folder_export)."""
