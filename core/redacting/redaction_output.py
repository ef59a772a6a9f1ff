"""Where the redaction sub-commands may write, and how.

Output paths come from the front end unchecked. ``check_output_path``
refuses a relative path (it would land in the data root, the engine's
working folder), a folder, the vault database with its -wal, -shm and
-journal files, the data root's own dot-files (settings, secrets, stamps)
and, for a file restore, the input itself; links are resolved before the
comparisons. ``write_atomic`` writes a temporary file beside the target
(created with O_EXCL and the final mode from the start), syncs it and
renames it over the target, so a failure leaves no truncated or
half-replaced file. A missing parent folder is created.

``record_output`` lists a written file in the exports manifest of its folder
when that folder is one of the case's (core.filing.manifest), so the candidate
scan never imports it again.
"""

import os

from core.filing import export_fs, manifest


class OutputError(Exception):
    """A refused or failed output; the message names no sensitive text."""


def _resolved(path):
    """The path with its folder's links resolved (the file itself may be a
    link that the rename replaces) and the fully resolved path."""
    return {os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path)), os.path.realpath(path)}


def check_output_path(output, vault_root, db_path, input_path=None):
    """The output path as an absolute path, or OutputError."""
    if not output or not os.path.isabs(output):
        raise OutputError(f"输出路径必须是绝对路径: {output}")
    if os.path.isdir(output):
        raise OutputError(f"输出路径是一个文件夹: {output}")
    targets = _resolved(output)
    if db_path:
        db = os.path.realpath(db_path)
        if targets & {db, db + "-wal", db + "-shm", db + "-journal"}:
            raise OutputError("输出路径不能是案件数据库文件")
    if vault_root:
        root = os.path.realpath(vault_root)
        if any(os.path.dirname(t) == root and os.path.basename(t).startswith(".") for t in targets):
            raise OutputError("输出路径不能是数据目录中的隐藏文件")
    if input_path is not None:
        same = os.path.realpath(input_path) in targets
        try:
            same = same or os.path.samefile(input_path, output)
        except OSError:
            pass
        if same:
            raise OutputError("输出文件不能与输入文件相同")
    return output


def default_mode():
    """0666 less the process's umask: what an ordinary new file gets."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomic(target, data, mode=None):
    """Writes `data` (bytes) to `target` through a temporary file beside it
    with `mode` (the ordinary mode when None), whatever the umask. Returns
    the size written."""
    mode = default_mode() if mode is None else mode
    return export_fs.replace_file(target, lambda f: f.write(data), mode=mode, make_parent=True)


def record_output(conn, case_id, path, kind):
    """Lists `path` in its folder's manifest when the folder is one of the
    case's. Raises OSError when the manifest cannot be written."""
    manifest.record_if_in_case_folder(conn, case_id, path, kind=kind)
