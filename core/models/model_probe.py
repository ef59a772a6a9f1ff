"""Model probe of the document engine: tests a model endpoint or lists the
models that local model servers offer.

Reads one JSON object on standard input and prints one JSON value:

- {"action": "test", "base_url", "api_key", "vlm_model", "llm_model",
  "test_vision"}: lists the endpoint's models (OpenAI-compatible
  ``GET <base>/models``), then asks each model for a short chat completion
  (``POST <base>/chat/completions``), the vision model also with a small
  image when ``test_vision`` is true.
- {"action": "discover", "custom_base_url", "custom_api_key"}: asks the given
  address, or the usual local servers (Ollama on port 11434, LM Studio on
  port 1234), for their models, OpenAI-style and Ollama-style.

The answer says, per check, whether it passed; an unreachable or refusing
endpoint is a normal answer (exit status 0). Only a request that cannot be
read is a failure (message on standard error, exit status 2). The key is
sent only as a bearer token to the endpoint under test and never printed:
whatever an endpoint echoes of it is masked (``core.basics.secret_mask``).
"""

import base64
import ipaddress
import json
import struct
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

from core.basics import secret_mask

USER_AGENT = "Tessorin-ModelProbe/1"
LIST_TIMEOUT = 10
CHAT_TIMEOUT = 90
DISCOVER_TIMEOUT = 3
DEFAULT_LOCAL_SERVERS = ("http://127.0.0.1:11434", "http://127.0.0.1:1234/v1")
MAX_DETAIL = 300


class ProbeError(Exception):
    pass


def _is_near(host):
    """Loopback and private addresses are reached without any proxy."""
    if host in ("localhost", ""):
        return True
    try:
        ip = ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        return False
    return ip.is_loopback or ip.is_private or ip.is_link_local


def _opener(url):
    host = urllib.parse.urlsplit(url).hostname or ""
    if _is_near(host):
        return urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener()


class Masker:
    """Removes the keys of the request from any text that goes into the
    answer and cuts it to a short detail."""

    def __init__(self, key):
        self.key = key

    def __call__(self, text):
        text = secret_mask.mask_secrets(text, [self.key])
        if len(text) > MAX_DETAIL:
            text = text[:MAX_DETAIL] + "…"
        return text


def http_json(url, key, body=None, timeout=LIST_TIMEOUT):
    """Sends a GET (or a POST of ``body``) and answers (status, parsed JSON or None, text)."""
    headers = {"User-Agent": USER_AGENT, "Accept": "application/json"}
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    if key:
        headers["Authorization"] = "Bearer " + key
    req = urllib.request.Request(url, data=data, headers=headers, method="POST" if data is not None else "GET")
    try:
        with _opener(url).open(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    except (urllib.error.URLError, OSError, ValueError) as e:
        reason = getattr(e, "reason", e)
        raise ProbeError(str(reason)) from None
    text = raw.decode("utf-8", errors="replace")
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    return status, parsed, text


def error_text(status, parsed, text):
    if isinstance(parsed, dict):
        err = parsed.get("error")
        if isinstance(err, dict) and isinstance(err.get("message"), str):
            return "HTTP %d: %s" % (status, err["message"])
        if isinstance(err, str):
            return "HTTP %d: %s" % (status, err)
        if isinstance(parsed.get("message"), str):
            return "HTTP %d: %s" % (status, parsed["message"])
    return "HTTP %d: %s" % (status, text.strip() or "(empty body)")


def model_ids(parsed):
    """Model names of an OpenAI list ({"data": [{"id"}]}) or an Ollama list ({"models": [{"name"}]})."""
    names = []
    if isinstance(parsed, dict):
        for item in parsed.get("data") or []:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                names.append(item["id"])
        for item in parsed.get("models") or []:
            if isinstance(item, dict):
                name = item.get("name") or item.get("model")
                if isinstance(name, str):
                    names.append(name)
    return names


def tiny_png():
    """A 16x16 PNG: a black square on white, built without any imaging library."""
    rows = b""
    for y in range(16):
        row = bytes(0 if 4 <= x < 12 and 4 <= y < 12 else 255 for x in range(16))
        rows += b"\x00" + row

    def chunk(kind, payload):
        c = struct.pack(">I", len(payload)) + kind + payload
        return c + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", 16, 16, 8, 0, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    return base64.b64encode(png).decode("ascii")


def check_models(base, key, mask):
    started = time.monotonic()
    check = {"name": "list_models", "ok": False, "latency_ms": 0, "detail": None}
    models = []
    try:
        status, parsed, text = http_json(base + "/models", key)
        if 200 <= status < 300:
            models = model_ids(parsed)
            check["ok"] = True
            check["detail"] = "%d models" % len(models)
        else:
            check["detail"] = mask(error_text(status, parsed, text))
    except ProbeError as e:
        check["detail"] = mask(e)
    check["latency_ms"] = int((time.monotonic() - started) * 1000)
    return check, models


def check_chat(name, base, key, model, content, mask):
    started = time.monotonic()
    check = {"name": name, "model": model, "ok": False, "latency_ms": 0, "reply": None, "detail": None}
    body = {
        "model": model,
        "messages": [{"role": "user", "content": content}],
        "max_tokens": 16,
        "temperature": 0,
        "stream": False,
    }
    try:
        status, parsed, text = http_json(base + "/chat/completions", key, body, CHAT_TIMEOUT)
        reply = None
        if 200 <= status < 300 and isinstance(parsed, dict):
            choices = parsed.get("choices")
            if isinstance(choices, list) and choices and isinstance(choices[0], dict):
                message = choices[0].get("message") or {}
                if isinstance(message, dict) and isinstance(message.get("content"), (str, list)):
                    reply = message["content"]
        if reply is not None:
            check["ok"] = True
            check["reply"] = mask(reply if isinstance(reply, str) else json.dumps(reply, ensure_ascii=False))
        elif 200 <= status < 300:
            check["detail"] = mask("reply without choices[0].message.content: " + text.strip())
        else:
            check["detail"] = mask(error_text(status, parsed, text))
    except ProbeError as e:
        check["detail"] = mask(e)
    check["latency_ms"] = int((time.monotonic() - started) * 1000)
    return check


def valid_base(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme in ("http", "https") and bool(parts.netloc)


def run_test(req):
    base = str(req.get("base_url") or "").strip().rstrip("/")
    key = str(req.get("api_key") or "").strip()
    vlm = str(req.get("vlm_model") or "").strip()
    llm = str(req.get("llm_model") or "").strip()
    test_vision = req.get("test_vision") is not False
    mask = Masker(key)
    answer = {"action": "test", "ok": False, "base_url": base, "models": [], "checks": [], "message": ""}
    if not valid_base(base):
        answer["message"] = "base_url must be an http:// or https:// address"
        return answer
    if not vlm:
        answer["message"] = "vlm_model is empty"
        return answer
    listing, models = check_models(base, key, mask)
    answer["models"] = models[:200]
    answer["checks"].append(listing)
    answer["checks"].append(check_chat("chat", base, key, vlm, "Reply with the single word: pong", mask))
    if llm and llm != vlm:
        answer["checks"].append(check_chat("llm_chat", base, key, llm, "Reply with the single word: pong", mask))
    if test_vision:
        content = [
            {"type": "text", "text": "What shape is in this image? Answer in one word."},
            {"type": "image_url", "image_url": {"url": "data:image/png;base64," + tiny_png()}},
        ]
        answer["checks"].append(check_chat("vision", base, key, vlm, content, mask))
    required = [c for c in answer["checks"] if c["name"] != "list_models"]
    answer["ok"] = all(c["ok"] for c in required)
    failed = [c for c in required if not c["ok"]]
    answer["message"] = "all checks passed" if not failed else "%s failed: %s" % (failed[0]["name"], failed[0]["detail"])
    return answer


def discover_one(base, key, mask):
    """Models of one server: OpenAI-style first, then Ollama-style at the root."""
    base = base.strip().rstrip("/")
    server = {"base_url": base, "kind": None, "reachable": False, "models": [], "error": None}
    root = base[:-3] if base.endswith("/v1") else base
    attempts = [("openai", base + "/models", base)]
    if not base.endswith("/v1"):
        attempts.append(("openai", base + "/v1/models", base + "/v1"))
    attempts.append(("ollama", root + "/api/tags", root + "/v1"))
    errors = []
    for kind, url, openai_base in attempts:
        try:
            status, parsed, text = http_json(url, key, timeout=DISCOVER_TIMEOUT)
        except ProbeError as e:
            errors.append(mask(e))
            break  # the server is not there at all
        server["reachable"] = True
        if 200 <= status < 300 and isinstance(parsed, dict) and ("data" in parsed or "models" in parsed):
            server.update(kind=kind, base_url=openai_base, models=model_ids(parsed), error=None)
            return server
        errors.append(mask(error_text(status, parsed, text)))
    server["error"] = errors[-1] if errors else None
    return server


def run_discover(req):
    custom = req.get("custom_base_url")
    key = str(req.get("custom_api_key") or "").strip()
    mask = Masker(key)
    if isinstance(custom, str) and custom.strip():
        if not valid_base(custom.strip()):
            return {"action": "discover", "ok": False, "servers": [], "models": [],
                    "message": "custom_base_url must be an http:// or https:// address"}
        targets = [(custom.strip(), key)]
    else:
        targets = [(url, "") for url in DEFAULT_LOCAL_SERVERS]
    servers = [discover_one(url, k, mask) for url, k in targets]
    models = []
    for s in servers:
        for m in s["models"]:
            if m not in models:
                models.append(m)
    found = [s for s in servers if s["kind"]]
    return {
        "action": "discover",
        "ok": bool(found),
        "servers": servers,
        "models": models,
        "message": "%d models found" % len(models) if found else "no model server answered",
    }


def main():
    try:
        req = json.loads(sys.stdin.read())
    except ValueError as e:
        print("model_probe: the request is not JSON: %s" % e, file=sys.stderr)
        return 2
    if not isinstance(req, dict):
        print("model_probe: the request must be a JSON object", file=sys.stderr)
        return 2
    secret_mask.guard_output(req)
    action = req.get("action")
    if action == "test":
        answer = run_test(req)
    elif action == "discover":
        answer = run_discover(req)
    else:
        print("model_probe: unknown action %r" % (action,), file=sys.stderr)
        return 2
    sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
    return 0
