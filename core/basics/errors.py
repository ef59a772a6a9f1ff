"""One clean line for an exception, and the guard that keeps tracebacks
away from the user.

Every runner and every ``core.cli`` sub-command ends an unexpected
exception with ``failure_line``: one line on standard error, what the
application's error reducer would keep of a traceback, with the common
causes (no read permission, a damaged archive, a locked database, a
module the interpreter lacks with the Debian package that brings it) said
plainly. A write that failed is named as one (OUTPUT_UNWRITABLE, "无法写入
{place} ({reason})"), never as a failed read: code that writes wraps it in
``writing(place)``. ``install`` sets the same as the process's last resort,
so even an error while a script imports its modules prints one line.

Standard library only and nothing imported at start: this module is
loaded by every engine process.
"""

import errno
import os
import sys

# The Debian packages of the modules the engine takes from outside the
# standard library.
DEBIAN_PACKAGES = {"docx": "python3-docx", "PIL": "python3-pil", "fitz": "python3-fitz", "lxml": "python3-lxml"}

# Subjects of the messages, by the input's extension.
_SUBJECTS = {
    "xlsx": "Excel 文件", "xlsm": "Excel 文件", "xls": "Excel 文件", "docx": "Word 文件", "pdf": "PDF 文件",
    "zip": "压缩包", "csv": "表格文件", "tsv": "表格文件",
}


# The exit status of an engine process that stopped at a refused write.
EXIT_OUTPUT_UNWRITABLE = 8
# Errors only a write can meet: whatever was being done, the disk refused a write.
WRITE_ERRNOS = frozenset({errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS})


class WriteFailed(OSError):
    """An OSError met while writing into ``place``, a text naming where
    ("运行文件夹 /…/runs/c1/合同")."""

    def __init__(self, place, exc):
        super().__init__(exc.errno, exc.strerror or str(exc), exc.filename)
        self.place = place


class _Writing:
    def __init__(self, place):
        self.place = place

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if exc is not None and isinstance(exc, OSError) and not isinstance(exc, WriteFailed):
            raise WriteFailed(self.place, exc) from exc
        return False


def writing(place):
    """``with writing(place):`` turns an OSError of the block into
    WriteFailed naming ``place``."""
    return _Writing(place)


def write_failed(place, reason):
    """WriteFailed for a write that failed elsewhere (an outside tool's),
    ``reason`` its text."""
    return WriteFailed(place, OSError(errno.EIO, reason))


def write_all(fd, data):
    """Writes every byte of ``data`` to the descriptor: a short write (a
    disk filling up) is followed by another, which raises the refusal."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_message(place, reason):
    """"无法写入{place} ({reason})", one line."""
    return f"无法写入{place} ({_one_line(reason)})"


def subject_of(path):
    """"Excel 文件", "Word 文件" … for a path, "文件" when unknown."""
    if not path:
        return "文件"
    ext = os.path.splitext(str(path))[1].lower().lstrip(".")
    return _SUBJECTS.get(ext, "文件")


def _one_line(text):
    return " ".join(str(text).split())


def _inside(path, folder):
    try:
        return os.path.commonpath([os.path.abspath(path), os.path.abspath(folder)]) == os.path.abspath(folder)
    except (TypeError, ValueError):
        return False


def _written_place(exc, output):
    """The place an OSError failed to write, or None when it was no write:
    WriteFailed names it; else an error only a write meets, or one on a
    path inside the output folder, was a write of ``output`` ((folder,
    place) or None) or of the file it names."""
    if isinstance(exc, WriteFailed):
        return exc.place
    folder, place = output or (None, None)
    names = [n for n in (exc.filename, getattr(exc, "filename2", None)) if n]
    if folder and any(_inside(str(n), folder) for n in names):
        return place
    if exc.errno in WRITE_ERRNOS:
        return place or (f"文件 {os.path.basename(str(names[0]))}" if names else "文件")
    return None


def _os_error(exc, subject, output=None):
    place = _written_place(exc, output)
    if place is not None:
        return "OUTPUT_UNWRITABLE", write_message(place, exc.strerror or exc)
    name = os.path.basename(str(exc.filename)) if exc.filename else ""
    where = f": {name}" if name else ""
    if isinstance(exc, PermissionError):
        return "INPUT_UNREADABLE", f"无法读取{subject}（没有读取权限）{where}"
    if isinstance(exc, FileNotFoundError):
        return "INPUT_MISSING", f"{subject}不存在{where}"
    if isinstance(exc, IsADirectoryError):
        return "INPUT_UNREADABLE", f"不是文件而是文件夹{where}"
    reason = _one_line(exc.strerror or exc)
    return "INPUT_UNREADABLE", f"无法读取{subject} ({reason}){where}"


def missing_module_message(exc):
    """The message naming the module and its Debian package when ``exc`` is
    the import of such a module that the interpreter lacks; else None."""
    if not isinstance(exc, ModuleNotFoundError) or not exc.name:
        return None
    module = exc.name.partition(".")[0]
    package = DEBIAN_PACKAGES.get(module)
    if package is None:
        return None
    return f"文档引擎缺少 Python 模块 {module}，请安装 Debian 软件包 {package}"


def describe(exc, path=None, output=None):
    """(category, message) for an exception met while reading ``path`` and
    writing ``output`` ((folder, place), or None). The message is one line
    and never a traceback: a failed write is OUTPUT_UNWRITABLE, "无法写入{place}
    ({reason})", never a failed read."""
    missing = missing_module_message(exc)
    if missing:
        return "MODULE_MISSING", missing
    subject = subject_of(path)
    kind = type(exc).__name__
    text = _one_line(exc)
    if isinstance(exc, OSError):
        return _os_error(exc, subject, output)
    if kind in ("BadZipFile", "BadZipfile"):
        if "CRC" in text:
            return "FILE_DAMAGED", f"{subject}已损坏 (CRC 校验失败)"
        return "FILE_DAMAGED", f"{subject}已损坏 (不是有效的压缩格式)"
    if kind == "error" and type(exc).__module__ == "zlib":
        return "FILE_DAMAGED", f"{subject}已损坏 (压缩数据无法解压)"
    if isinstance(exc, EOFError):
        return "FILE_DAMAGED", f"{subject}已损坏 (文件不完整)"
    if kind == "OperationalError" and text == "database or disk is full":
        return "OUTPUT_UNWRITABLE", write_message("数据库", text)
    if kind in ("ParseError", "ExpatError"):
        return "FILE_DAMAGED", f"{subject}已损坏 (XML 无法解析: {text})"
    if isinstance(exc, UnicodeError):
        return "FILE_DAMAGED", f"{subject}的文字编码无法识别"
    if isinstance(exc, MemoryError):
        return "FILE_TOO_LARGE", f"{subject}过大，内存不足以读取"
    if isinstance(exc, RecursionError):
        return "FILE_DAMAGED", f"{subject}结构嵌套过深，无法读取"
    # The reducer's last line of a traceback: the exception and its text
    # ("database is locked" stays as it is, for the busy notice).
    return "ENGINE_ERROR", f"{kind}: {text}" if text else kind


def failure_line(exc, path=None):
    """The message of ``describe``."""
    return describe(exc, path)[1]


def report_failure(exc, path=None):
    """Prints the line of ``describe`` on standard error; the exit status:
    EXIT_OUTPUT_UNWRITABLE for a refused write, else 1."""
    category, message = describe(exc, path)
    print(message, file=sys.stderr)
    return EXIT_OUTPUT_UNWRITABLE if category == "OUTPUT_UNWRITABLE" else 1


def install(path=None):
    """Makes an uncaught exception print one line on standard error (exit
    status 1) instead of a traceback."""

    def hook(kind, exc, tb):
        if issubclass(kind, KeyboardInterrupt):
            sys.__excepthook__(kind, exc, tb)
            return
        try:
            sys.stderr.write(failure_line(exc, path) + "\n")
            sys.stderr.flush()
        except Exception:  # noqa: BLE001 - nothing left to report with
            pass

    sys.excepthook = hook
