"""``filing-audit``: a read-only health check of a case folder against the
standard scheme, its report optionally written into the folder.

    core.cli --db DB --vault-root ROOT filing-audit --target-dir DIR [--lang L] [--write-report]

The walk never follows links and stops after MAX_FILES files or below
MAX_DEPTH folders. Prints {target_dir, report_path, profile_name, lang,
total_files_scanned, issue_total, conflicts, missing_folders,
missing_work_subdirs, loose_files, duplicate_groups, naming_issues,
empty_folders, truncated}. With --write-report the report goes to a free
name (nothing overwritten) through core.filing.export_tree; without it nothing is
written.
"""

import hashlib
import os

from core.basics.registry import emit, subcommand
from core.basics.vault import runs_folder
from core.filing import filing_scheme as scheme
from core.filing.export_fs import export_target
from core.filing.export_tree import ExportTree

MAX_FILES = 20000
MAX_DEPTH = 8
REPORT_NAMES = {"zh": "案卷体检报告.md", "en": "Folder audit report.md", "ja": "フォルダ点検報告.md"}
_BAD = set('\\:*?"<>|')


def add_arguments(parser):
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--lang")
    parser.add_argument("--write-report", action="store_true")


def walk(root):
    """(files [(rel, size)], folders [rel], truncated): links are skipped."""
    files, folders, truncated = [], [], False
    stack = [("", 0)]
    while stack:
        rel, depth = stack.pop()
        try:
            entries = sorted(os.scandir(os.path.join(root, rel)), key=lambda e: e.name)
        except OSError:
            continue
        for e in entries:
            if e.name.startswith(".") or e.is_symlink():
                continue
            sub = f"{rel}/{e.name}" if rel else e.name
            if e.is_dir(follow_symlinks=False):
                folders.append(sub)
                if depth + 1 < MAX_DEPTH:
                    stack.append((sub, depth + 1))
                else:
                    truncated = True
            elif e.is_file(follow_symlinks=False):
                if len(files) >= MAX_FILES:
                    return files, folders, True
                files.append((sub, e.stat(follow_symlinks=False).st_size))
    return files, folders, truncated


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb", opener=lambda p, fl: os.open(p, fl | os.O_NOFOLLOW)) as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def duplicates(root, files):
    by_size = {}
    for rel, size in files:
        if size:
            by_size.setdefault(size, []).append(rel)
    groups = {}
    for rels in by_size.values():
        for rel in rels if len(rels) > 1 else []:
            try:
                groups.setdefault(_digest(os.path.join(root, rel)), []).append(rel)
            except OSError:
                continue
    return [sorted(g) for g in groups.values() if len(g) > 1]


def audit(root, lang):
    names = scheme.folder_names(lang)
    files, folders, truncated = walk(root)
    top = [f for f in folders if "/" not in f]
    holding = {rel.rpartition("/")[0] for rel, _ in files} | {f.rpartition("/")[0] for f in folders}
    report = {
        "conflicts": scheme.foreign_folders(top, lang),
        "missing_folders": [n for n in names.values() if n not in top],
        "missing_work_subdirs": [],
        "loose_files": [rel for rel, _ in files if "/" not in rel],
        "duplicate_groups": duplicates(root, files),
        "naming_issues": [rel for rel, _ in files if _BAD & set(rel.rpartition("/")[2]) or len(rel.rpartition("/")[2]) > 120],
        "empty_folders": [f for f in folders if f not in holding],
    }
    report["issue_total"] = sum(len(v) for v in report.values())
    return {"target_dir": root, "report_path": None, "profile_name": scheme.profile_of(None)[1][lang], "lang": lang,
            "total_files_scanned": len(files), "truncated": truncated, **report}


def report_text(result):
    lines = [f"# {REPORT_NAMES[result['lang']][:-3]}", "", f"- {result['target_dir']}",
             f"- files: {result['total_files_scanned']}", f"- issues: {result['issue_total']}", ""]
    for key in ("conflicts", "missing_folders", "loose_files", "duplicate_groups", "naming_issues", "empty_folders"):
        lines.append(f"## {key}")
        lines.extend(f"- {v if isinstance(v, str) else ', '.join(v)}" for v in result[key])
        lines.append("")
    return "\n".join(lines)


@subcommand("filing-audit", add_arguments)
def run(args):
    lang = scheme.lang_of(args.lang)
    root = export_target(args.target_dir)
    if not os.path.isdir(root) or os.path.islink(root):
        raise FileNotFoundError(f"not a folder: {root}")
    result = audit(root, lang)
    if args.write_report:
        data = report_text(result).encode("utf-8")
        with ExportTree(root, args.vault_root, runs_folder(args.db, args.vault_root)) as tree:
            name, _ = tree.place("", REPORT_NAMES[lang], lambda f: f.write(data))
        result["report_path"] = os.path.join(root, name)
    emit(result)
    return 0
