"""HTTP transport of the engine's MCP server.

Routes: ``POST /mcp`` (streamable HTTP: one JSON-RPC message a request,
answered as JSON, 202 for notifications; ``GET /mcp`` answers 405) and the
older SSE pair ``GET /sse`` + ``POST /messages?sessionId=…``. A JSON-RPC
batch is answered only under protocol 2025-03-26: on ``POST /mcp`` the
``MCP-Protocol-Version`` header names it (2025-03-26 when missing; an empty
one, or two that differ, name no version supported here), on SSE
the session's ``initialize`` agreed it. A ``POST /mcp`` whose header names a
version not supported here is answered 400 with a JSON-RPC error naming
those that are (an ``initialize`` names its version in its body instead).

Every request passes, in this order: the peer (loopback, or with the LAN
switch an address of a private range) → the Host header (127.0.0.1,
localhost or [::1] with the port; with the LAN switch also this machine's
addresses) → the Origin header (absent or one of those hosts) → the bearer
token (``Authorization: Bearer`` or the ``token`` query parameter, compared
in constant time) → for a POST, a Content-Length of at most 1 MiB (413
without reading the body). Each request, refused or not, leaves one audit
line (core.mcp_service.mcp_audit), written before its answer goes out, so a
client that has the answer finds the line.

A connection gets a thread of its own; the accept loop never waits for one.
The head of a request is due within HEAD_SECONDS, its body within
BODY_SECONDS; a connection that misses either is closed unanswered, and so
is the oldest of those still waiting for a head once MAX_WAITING_HEADS wait.
"""

import collections
import hmac
import http.server
import ipaddress
import json
import queue
import secrets
import socket
import sys
import threading
import time
import urllib.parse

from core.mcp_service import mcp_audit
from core.mcp_service.mcp_protocol import (BATCH_VERSION, SUPPORTED_VERSIONS, Caller, is_initialize,
                                           unsupported_version_answer)

# A request's head must arrive within HEAD_SECONDS of the connection (of the
# previous answer on a kept-alive one), its body within BODY_SECONDS of the
# head; past MAX_WAITING_HEADS connections whose head has not arrived, the
# oldest of them is closed. An open SSE stream reads nothing: no limit cuts it.
HEAD_SECONDS = 10
BODY_SECONDS = 30
MAX_WAITING_HEADS = 32
# A write that the peer does not take within this time ends the connection.
WRITE_SECONDS = 30
MAX_BODY = 1 << 20
SSE_KEEPALIVE_SECONDS = 15
# What a streamable HTTP request without the version header speaks.
DEFAULT_HTTP_VERSION = BATCH_VERSION

_PRIVATE_NETS = [ipaddress.ip_network(n) for n in
                 ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10")]


def _address(text):
    ip = ipaddress.ip_address(text.split("%", 1)[0])
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip


def is_loopback(peer):
    try:
        return _address(peer).is_loopback
    except ValueError:
        return False


def peer_allowed(peer, allow_lan):
    """Loopback always; another address only with the LAN switch and only
    from a private range (RFC 1918, link-local, IPv6 unique local)."""
    try:
        ip = _address(peer)
    except ValueError:
        return False
    if ip.is_loopback:
        return True
    return allow_lan and any(ip in net for net in _PRIVATE_NETS if net.version == ip.version)


def local_addresses():
    """This machine's addresses on its routes (a UDP socket is connected,
    which sends nothing, and its local address read)."""
    found = set()
    for target in ("192.0.2.1", "10.255.255.255", "1.1.1.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.connect((target, 80))
            addr = s.getsockname()[0]
            if addr != "0.0.0.0" and not addr.startswith("127."):
                found.add(addr)
        except OSError:
            pass
        finally:
            s.close()
    return found


def allowed_hosts(port, allow_lan):
    hosts = {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}
    if allow_lan:
        hosts |= {(f"[{a}]:{port}" if ":" in a else f"{a}:{port}") for a in local_addresses()}
    return hosts


class SseSession:
    """An open ``GET /sse`` stream: its answers, its peer and the protocol
    version its ``initialize`` agreed."""

    def __init__(self, peer):
        self.events, self.peer, self.version = queue.Queue(), peer, None


class Settings:
    def __init__(self, port, token, allow_lan):
        self.port, self.token, self.allow_lan = port, token.strip(), allow_lan


class _DeadlineReader:
    """The reading side of a connection with one deadline for everything
    read until it is moved (``readline`` and ``read`` as BaseHTTPRequestHandler
    uses them); TimeoutError once it has passed."""

    def __init__(self, sock):
        self._sock, self._buf, self.deadline = sock, bytearray(), time.monotonic()

    def _fill(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("deadline passed")
        self._sock.settimeout(left)
        try:
            chunk = self._sock.recv(65536)
        finally:
            self._sock.settimeout(WRITE_SECONDS)
        self._buf += chunk
        return bool(chunk)

    def _take(self, n):
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def readline(self, limit=-1):
        while True:
            end = self._buf.find(b"\n") + 1
            if end and (limit < 0 or end <= limit):
                return self._take(end)
            if 0 <= limit <= len(self._buf) or not self._fill():
                return self._take(limit if limit >= 0 else len(self._buf))

    def read(self, n):
        while len(self._buf) < n and self._fill():
            pass
        return self._take(n)

    def close(self):
        pass


class McpHttpServer(http.server.ThreadingHTTPServer):
    """A thread for each connection; the accept loop never waits. Of the
    connections whose request head has not arrived, the newest
    MAX_WAITING_HEADS are kept."""

    daemon_threads = True
    request_queue_size = socket.SOMAXCONN

    def __init__(self, sock, settings, mcp, audit):
        self.settings, self.mcp, self.audit = settings, mcp, audit
        self.sessions = {}
        self.sessions_lock = threading.Lock()
        self._waiting = collections.OrderedDict()  # handler -> its socket, oldest first
        self._waiting_lock = threading.Lock()
        super().__init__(sock.getsockname()[:2], Handler, bind_and_activate=False)
        # The socket was bound and listening already (the server's start).
        # Binding here would also look up the host's name, which may ask a
        # DNS server.
        self.socket.close()
        self.socket = sock
        self.server_address = sock.getsockname()
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        """A connection the peer or the bound ended is no fault to report."""
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def awaiting_head(self, handler, waiting):
        """Notes whether `handler` waits for a request head; closes the
        oldest waiting connection past the bound."""
        with self._waiting_lock:
            self._waiting.pop(handler, None)
            if not waiting:
                return
            self._waiting[handler] = handler.connection
            oldest = self._waiting.popitem(last=False)[1] if len(self._waiting) > MAX_WAITING_HEADS else None
        if oldest is not None:
            try:
                oldest.shutdown(socket.SHUT_RDWR)  # its reader sees the end and the thread ends
            except OSError:
                pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tessorin-mcp"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - requests go to the audit log only
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(WRITE_SECONDS)
        self.rfile = _DeadlineReader(self.connection)

    def handle_one_request(self):
        # The head of the next request is due HEAD_SECONDS from now: from the
        # connection, or from the answer just sent.
        self.rfile.deadline = time.monotonic() + HEAD_SECONDS
        self.server.awaiting_head(self, True)
        try:
            super().handle_one_request()
        finally:
            self.server.awaiting_head(self, False)

    def parse_request(self):
        ok = super().parse_request()
        self.server.awaiting_head(self, False)
        self.rfile.deadline = time.monotonic() + BODY_SECONDS
        return ok

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    # ---- answering and auditing ----

    def _audit(self, method, status, ok, tool=None, case_id=None, note=None):
        elapsed = (time.monotonic() - self._started) * 1000
        self.server.audit.write(mcp_audit.entry(self.client_address[0], method, status, elapsed, ok,
                                                tool, case_id, note))

    def _send(self, status, body=b"", content_type="application/json", extra=()):
        self.send_response(status)
        if body or status not in (202, 204):
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _refuse(self, status, note, extra=(), answer=None):
        body = json.dumps({"error": note} if answer is None else answer, ensure_ascii=False).encode()
        self._audit(f"{self.command} {self._path}", status, False, note=note)
        self._send(status, body, extra=extra)

    # ---- the checks ----

    def _check(self):
        s = self.server.settings
        if not peer_allowed(self.client_address[0], s.allow_lan):
            return 403, "peer not allowed", ()
        hosts = allowed_hosts(s.port, s.allow_lan)
        if (self.headers.get("Host") or "").strip().lower() not in hosts:
            return 403, "host not allowed", ()
        origin = self.headers.get("Origin")
        if origin is not None:
            o = urllib.parse.urlsplit(origin.strip().lower())
            if o.scheme != "http" or o.netloc not in hosts or o.path not in ("", "/"):
                return 403, "origin not allowed", ()
        if not self._token_ok():
            return 401, "bad or missing token", (("WWW-Authenticate", 'Bearer realm="tessorin-mcp"'),)
        return None

    def _token_ok(self):
        """Whether a token matched; ``self._query_token`` is the ``token``
        query parameter when that one did."""
        expected = self.server.settings.token.encode()
        auth = self.headers.get("Authorization") or ""
        scheme, _, value = auth.strip().partition(" ")
        header_ok = scheme.lower() == "bearer" and hmac.compare_digest(value.strip().encode(), expected)
        self._query_token = next((g for g in urllib.parse.parse_qs(self._query).get("token", [])
                                  if hmac.compare_digest(g.encode(), expected)), None)
        return header_ok or self._query_token is not None

    def _read_body(self):
        """The request body, or None after answering 411, 400 or 413."""
        length = self.headers.get("Content-Length")
        if length is None:
            self.close_connection = True
            self._refuse(411, "content-length required")
            return None
        try:
            n = int(length)
            if n < 0:
                raise ValueError
        except ValueError:
            self.close_connection = True
            self._refuse(400, "bad content-length")
            return None
        if n > MAX_BODY:
            self.close_connection = True
            self._refuse(413, "body too large")
            return None
        return self.rfile.read(n)

    # ---- routes ----

    def _serve(self):
        self._started = time.monotonic()
        parts = urllib.parse.urlsplit(self.path)
        self._path, self._query = parts.path, parts.query
        refusal = self._check()
        if refusal:
            self.close_connection = True
            self._refuse(*refusal)
            return
        route = (self.command, self._path)
        if route == ("POST", "/mcp"):
            self._post_mcp()
        elif route == ("GET", "/sse"):
            self._open_sse()
        elif route == ("POST", "/messages"):
            self._post_message()
        elif self._path in ("/mcp", "/sse", "/messages"):
            self._refuse(405, "method not allowed", (("Allow", "GET" if self._path == "/sse" else "POST"),))
        else:
            self._refuse(404, "not found")

    def _caller(self):
        return Caller(local=is_loopback(self.client_address[0]))

    def _run(self, body, version):
        return self.server.mcp.receive(body.decode("utf-8", errors="replace"), self._caller(), version)

    def _audit_reply(self, reply, status):
        """One audit line per message, a batch's included."""
        for o in reply.outcomes:
            self._audit(o.method, status, o.ok, o.tool_name, o.case_id, o.note)

    def _header_version(self):
        """The version the MCP-Protocol-Version header names: the default when
        there is none; an empty value, or headers that differ, name none
        supported here (their text as HTTP would join them)."""
        values = [v.strip() for v in self.headers.get_all("MCP-Protocol-Version") or ()]
        if not values:
            return DEFAULT_HTTP_VERSION
        return values[0] if len(set(values)) == 1 else ", ".join(values)

    def _post_mcp(self):
        body = self._read_body()
        if body is None:
            return
        version = self._header_version()
        if version not in SUPPORTED_VERSIONS and not is_initialize(body.decode("utf-8", errors="replace")):
            self._refuse(400, "unsupported protocol version", answer=unsupported_version_answer(version))
            return
        reply = self._run(body, version)
        if reply.answer is None:
            status, data = 202, b""
        else:
            status = 400 if reply.refused else 200
            data = json.dumps(reply.answer, ensure_ascii=False).encode()
        self._audit_reply(reply, status)
        self._send(status, data)

    def _open_sse(self):
        session = secrets.token_hex(16)
        state = SseSession(self.client_address[0])
        events = state.events
        with self.server.sessions_lock:
            self.server.sessions[session] = state
        # A client that could only put the token in the URL gets it back in
        # the URL it is to post to.
        endpoint = f"/messages?sessionId={session}"
        if self._query_token is not None:
            endpoint += "&token=" + urllib.parse.quote(self._query_token, safe="")
        self.close_connection = True
        try:
            self._audit("GET /sse", 200, True)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(f"event: endpoint\ndata: {endpoint}\n\n".encode())
            self.wfile.flush()
            while True:
                try:
                    answer = events.get(timeout=SSE_KEEPALIVE_SECONDS)
                    chunk = "event: message\ndata: " + json.dumps(answer, ensure_ascii=False) + "\n\n"
                except queue.Empty:
                    chunk = ": keepalive\n\n"
                self.wfile.write(chunk.encode())
                self.wfile.flush()
        except OSError:
            pass  # the client went away
        finally:
            with self.server.sessions_lock:
                self.server.sessions.pop(session, None)

    def _post_message(self):
        sid = urllib.parse.parse_qs(self._query).get("sessionId", [""])[0]
        with self.server.sessions_lock:
            found = self.server.sessions.get(sid)
        if found is None or found.peer != self.client_address[0]:
            self._refuse(404, "unknown session")
            return
        body = self._read_body()
        if body is None:
            return
        reply = self._run(body, found.version)
        found.version = reply.negotiated or found.version
        status = 400 if reply.refused else 202
        self._audit_reply(reply, status)
        if reply.answer is not None:
            found.events.put(reply.answer)
        self._send(status, b"Accepted" if status == 202 else b"", "text/plain")


def make_server(sock, settings, mcp, audit):
    """A server on `sock`, a TCP socket bound to the settings' port and
    listening."""
    return McpHttpServer(sock, settings, mcp, audit)
