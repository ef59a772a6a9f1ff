"""The engine's MCP server: read-only access to the case vault for outside
AI clients, over standard input and output or over HTTP.

Command lines:
  mcp_server.py --db DB
      MCP over standard input and output: one JSON-RPC message a line (at
      most 4 MiB; a batch once initialize agreed on 2025-03-26), answers on
      standard output and nothing else there; exit status 0 at the end of
      input.
  mcp_server.py --db DB --transport http --host 127.0.0.1|0.0.0.0 --port P
                --config-file F --token-stdin --audit-log A [--allow-lan]
      HTTP, as the application starts it: standard input holds
      {"allow_lan": bool, "token": text}; the LAN switch is on only when
      both the flag and that member say so, and 0.0.0.0 needs it.
  mcp_server.py --db DB --transport http --config-file F --audit-log A
      HTTP as the per-user service runs it: port, token and LAN switch come
      from the configuration file (.mcp_http.secret.json).

Bad arguments, an unreadable configuration, a token shorter than 12 bytes
(blanks at both ends ignored) or a port that cannot be taken: exit status
2 and one line on standard error. The token is never printed.
"""

import argparse
import json
import pathlib
import socket
import sys

# The rest of the server is imported once the port is held (listen_socket).

MAX_LINE = 4 << 20
MIN_TOKEN_BYTES = 12
DEFAULT_PORT = 8765
MAX_STDIN_CONFIG = 64 << 10


class Refusal(Exception):
    """Ends the program with status 2 and this one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refusal(f"参数错误: {message}")


def parse_args(argv):
    p = _Parser(prog="mcp_server.py", add_help=False)
    p.add_argument("--db", required=True)
    p.add_argument("--transport", choices=("stdio", "http"), default="stdio")
    p.add_argument("--host", choices=("127.0.0.1", "0.0.0.0"))
    p.add_argument("--port", type=int)
    p.add_argument("--config-file")
    p.add_argument("--token-stdin", action="store_true")
    p.add_argument("--audit-log")
    p.add_argument("--allow-lan", action="store_true")
    return p.parse_args(argv)


def _strict_object(text, what):
    def no_repeats(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("repeated key")
        return dict(pairs)
    try:
        value = json.loads(text, object_pairs_hook=no_repeats)
    except (ValueError, RecursionError):
        value = None
    if not isinstance(value, dict):
        raise Refusal(f"{what}不是有效的 JSON 对象")
    return value


def read_config_file(path):
    """port, allow_lan and token of the service configuration, by the
    application's rules: wrong types refused, a port below 1024 read as 8765."""
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise Refusal(f"无法读取 MCP HTTP 配置: {getattr(exc, 'strerror', None) or exc}") from None
    cfg = _strict_object(text, "MCP HTTP 配置")
    port, lan, token = cfg.get("port", DEFAULT_PORT), cfg.get("allow_lan", False), cfg.get("token", "")
    if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
        raise Refusal("MCP HTTP 配置的端口无效")
    if not isinstance(lan, bool) or not isinstance(token, str):
        raise Refusal("MCP HTTP 配置的字段类型无效")
    return {"port": DEFAULT_PORT if port < 1024 else port, "allow_lan": lan, "token": token}


def read_stdin_credentials():
    data = sys.stdin.buffer.read(MAX_STDIN_CONFIG + 1)
    if len(data) > MAX_STDIN_CONFIG:
        raise Refusal("标准输入的鉴权配置过大")
    creds = _strict_object(data.decode("utf-8", errors="replace"), "标准输入的鉴权配置")
    token, lan = creds.get("token"), creds.get("allow_lan", False)
    if not isinstance(token, str) or not isinstance(lan, bool):
        raise Refusal("标准输入的鉴权配置字段类型无效")
    return token, lan


def http_settings(args):
    """(host, port, token, allow_lan) from the command line, standard input
    and the configuration file."""
    cfg = read_config_file(args.config_file) if args.config_file else None
    if args.token_stdin:
        token, lan = read_stdin_credentials()
        allow_lan = args.allow_lan and lan
    elif cfg is not None:
        token, allow_lan = cfg["token"], cfg["allow_lan"]
    else:
        raise Refusal("参数错误: 需要 --token-stdin 或 --config-file")
    if args.port is not None:
        if not 1024 <= args.port <= 65535:
            raise Refusal("参数错误: 端口须在 1024–65535 之间")
        port = args.port
    else:
        port = cfg["port"] if cfg is not None else DEFAULT_PORT
    if len(token.strip().encode("utf-8")) < MIN_TOKEN_BYTES:
        raise Refusal("MCP HTTP 令牌过短（至少 12 字节）")
    host = args.host or ("0.0.0.0" if allow_lan else "127.0.0.1")
    if host == "0.0.0.0" and not allow_lan:
        raise Refusal("参数错误: 监听 0.0.0.0 需要开启局域网访问")
    return host, port, token, allow_lan


def listen_socket(host, port):
    """The listening socket, taken before the rest of the server is loaded:
    a client that connects while the server starts waits in its queue
    instead of being refused. Raises OSError when the port cannot be taken."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        # The kernel's whole queue: a burst of idle connections must not
        # fill it, or the next client's connection waits for a resend.
        sock.listen(socket.SOMAXCONN)
    except OSError:
        sock.close()
        raise
    return sock


def serve_stdio(server):
    from core.mcp_service.mcp_protocol import INVALID_REQUEST, Caller, error_answer
    out = sys.stdout.buffer
    sys.stdout = sys.stderr  # nothing but answers reaches standard output
    stdin = sys.stdin.buffer
    local = Caller(local=True)
    version = None  # as this process's last answered initialize agreed
    while True:
        line = stdin.readline(MAX_LINE + 1)
        if not line:
            return 0
        if len(line) > MAX_LINE and not line.endswith(b"\n"):
            while True:  # drop the rest of the oversized line
                rest = stdin.readline(MAX_LINE)
                if not rest or rest.endswith(b"\n"):
                    break
            answer = error_answer(None, INVALID_REQUEST, "Message too large")
        else:
            text = line.strip()
            if not text:
                continue
            reply = server.receive(text.decode("utf-8", errors="replace"), local, version)
            version = reply.negotiated or version
            answer = reply.answer
        if answer is not None:
            try:
                out.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")
                out.flush()
            except BrokenPipeError:
                return 0


def main(argv=None):
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
        if args.transport == "stdio":
            from core.mcp_service.mcp_protocol import McpServer
            return serve_stdio(McpServer(args.db))
        host, port, token, allow_lan = http_settings(args)
        try:
            sock = listen_socket(host, port)
        except OSError as exc:
            raise Refusal(f"无法监听 {host}:{port}（端口被占用或不可用）: {exc.strerror or exc}") from None
        from core.mcp_service import mcp_audit, mcp_http
        from core.mcp_service.mcp_protocol import McpServer
        audit = mcp_audit.AuditLog(args.audit_log) if args.audit_log else mcp_audit.NullLog()
        server = mcp_http.make_server(sock, mcp_http.Settings(port, token, allow_lan), McpServer(args.db), audit)
        server.serve_forever()
        return 0
    except Refusal as exc:
        print(f"mcp_server: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 0
