"""The audit log of the MCP HTTP service: one JSON line per request.

A line holds the time, the peer's address, the MCP method (or the HTTP
method and path when the request never reached one), the tool and case
named, whether it succeeded, the HTTP status, the duration and a note (the
reason of a refusal). Never the token, the query string, tool arguments
other than the case, or results.

The file is created owner-only (0600); each line is written whole with one
write under a thread lock and an exclusive file lock, so servers sharing
the file never interleave. Past 8 MiB it is renamed to ``<name>.1`` (an
older ``.1`` is replaced) and a new file begun.
"""

import datetime
import fcntl
import json
import os
import sys
import threading

ROTATE_BYTES = 8 << 20


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def entry(client_ip, method, status_code, elapsed_ms, ok, tool_name=None, case_id=None, note=None):
    return {"ts": now_text(), "client_ip": client_ip, "method": method, "tool_name": tool_name, "case_id": case_id,
            "ok": bool(ok), "status_code": int(status_code), "elapsed_ms": max(0, int(elapsed_ms)), "note": note}


class AuditLog:
    def __init__(self, path, rotate_bytes=ROTATE_BYTES):
        self.path = os.fspath(path)
        self.rotate_bytes = rotate_bytes
        self._lock = threading.Lock()

    def _open_locked(self):
        """The current file, opened for appending and locked; reopened when
        another server renamed it while this one waited for the lock."""
        while True:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                same = os.stat(self.path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:
                return fd
            os.close(fd)

    def write(self, record):
        """Appends one record; a failure is reported on standard error and
        otherwise ignored (the request is answered all the same)."""
        line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        try:
            with self._lock:
                os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
                fd = self._open_locked()
                try:
                    size = os.fstat(fd).st_size
                    if size > 0 and size + len(line) > self.rotate_bytes:
                        os.replace(self.path, self.path + ".1")
                        os.close(fd)
                        fd = self._open_locked()
                    os.fchmod(fd, 0o600)
                    view = memoryview(line)
                    while view:
                        view = view[os.write(fd, view):]
                finally:
                    os.close(fd)
        except OSError as exc:
            print(f"mcp_server: audit log not written: {exc.strerror or exc}", file=sys.stderr)


class NullLog:
    """Stands in when no audit log was given."""

    def write(self, record):
        pass
