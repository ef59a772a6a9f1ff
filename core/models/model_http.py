"""Calls to OpenAI-compatible model services: vision chat completions and
speech transcription for the transcription runners, plain (text) chat
completions for drafting and analysis, streamed ones for the case chat, and
text embeddings for the rebuild of block vectors (the last three sections
of the file).

Failures become ``RunnerError`` with the exit codes of ``core.intake.transcribe``:
no answer, a dropped connection or a time-out is a network failure (5);
401 and 403 (key refused) and 404 or a 400 naming the model (unknown model,
or one that cannot read images) are 6; a content-moderation refusal (another
4xx naming data inspection, a content filter or moderation, or an answer that
ends with ``finish_reason`` "content_filter") is CONTENT_MODERATION (7), so
the runner can read such a page locally; other statuses end the run with 3
and the category ``HTTP_<status>``, once retries of the passing ones (a
server error, too many requests) are spent: the service answered, so it is
no network failure.
Only http and https addresses are used. Keys go in the Authorization
header and never into a message.
"""

import collections
import json
import math
import re
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

from core.basics import secret_mask
from core.intake.transcribe import (EXIT_AUTH_OR_MODEL, EXIT_BAD_INPUT, EXIT_CONTENT_MODERATION, EXIT_NETWORK,
                             EXIT_NOT_CONFIGURED, RunnerError)

NETWORK_ERROR = "NETWORK_ERROR"
AUTH_OR_MODEL_ERROR = "AUTH_OR_MODEL_ERROR"
CONTENT_MODERATION = "CONTENT_MODERATION"
# Words by which a refusing service names its content check.
_MODERATION_WORDS = re.compile(r"data[\s_-]*inspection|content[\s_-]*filter|moderation")
# Statuses worth one more try before the run gives up as a network failure.
RETRY_STATUSES = (408, 429, 500, 502, 503, 504)


class Endpoint:
    def __init__(self, section, what):
        section = section if isinstance(section, dict) else {}
        self.base_url = str(section.get("base_url") or "").strip().rstrip("/")
        self.api_key = str(section.get("api_key") or "").strip()
        self.model = str(section.get("model") or "").strip()
        self.what = what
        if not self.base_url or not self.model:
            raise RunnerError(EXIT_NOT_CONFIGURED, f"{what.upper()}_NOT_CONFIGURED",
                              f"no {what} endpoint is configured (base URL and model are needed)")
        scheme = urllib.parse.urlsplit(self.base_url).scheme.lower()
        if scheme not in ("http", "https"):
            raise RunnerError(EXIT_NOT_CONFIGURED, f"{what.upper()}_NOT_CONFIGURED",
                              f"the {what} endpoint must be an http or https address")

    def headers(self, content_type):
        h = {"Content-Type": content_type, "Accept": "application/json"}
        if self.api_key:
            h["Authorization"] = "Bearer " + self.api_key
        return h


class RetryableFailure(Exception):
    def __init__(self, error):
        super().__init__(error.message)
        self.error = error


def moderation_refusal(what, detail):
    return RunnerError(EXIT_CONTENT_MODERATION, CONTENT_MODERATION,
                       f"{what} endpoint refused the page in its content check ({detail})")


def is_moderation_refusal(exc):
    return isinstance(exc, RunnerError) and exc.category == CONTENT_MODERATION


def _classify_http(status, body, what):
    text = body.decode("utf-8", "replace")[:300].strip()
    lower = text.lower()
    if status in (401, 403):
        return RunnerError(EXIT_AUTH_OR_MODEL, AUTH_OR_MODEL_ERROR, f"{what} endpoint refused the key (HTTP {status})")
    # Before the model rule: a refusal's text may name the image.
    if 400 <= status < 500 and _MODERATION_WORDS.search(body.decode("utf-8", "replace").lower()):
        return moderation_refusal(what, f"HTTP {status}")
    if status == 404 or (status == 400 and ("model" in lower or "image" in lower)):
        return RunnerError(EXIT_AUTH_OR_MODEL, AUTH_OR_MODEL_ERROR,
                           f"{what} endpoint does not know the model or cannot read this input (HTTP {status}): {text}")
    error = RunnerError(EXIT_BAD_INPUT, f"HTTP_{status}", f"{what} endpoint answered HTTP {status}: {text}")
    return RetryableFailure(error) if status in RETRY_STATUSES else error


def _send(request, timeout, what):
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            body = response.read()
    except urllib.error.HTTPError as exc:
        failure = _classify_http(exc.code, exc.read() or b"", what)
        raise failure from None
    except (urllib.error.URLError, socket.timeout, ConnectionError, OSError) as exc:
        reason = getattr(exc, "reason", exc)
        raise RetryableFailure(RunnerError(EXIT_NETWORK, NETWORK_ERROR, f"{what} endpoint unreachable: {reason}")) from None
    try:
        return json.loads(body)
    except ValueError:
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{what} endpoint answered something that is not JSON") from None


def call_with_retries(send, on_retry, attempts=3, pause=0.5):
    """Runs ``send()``; a retryable failure is tried again (``on_retry(reason)``
    is told, then a growing pause) up to ``attempts`` times in all, then
    raised as its RunnerError."""
    for attempt in range(1, attempts + 1):
        try:
            return send()
        except RetryableFailure as failure:
            if attempt == attempts:
                raise failure.error from None
            on_retry(failure.error.message)
            time.sleep(pause * attempt)


def chat_with_image(endpoint, prompt, image_bytes, mime, max_tokens, timeout=180):
    """(text, total_tokens) of one chat completion about one image."""
    import base64

    body = {
        "model": endpoint.model,
        "messages": [{
            "role": "user",
            "content": [
                {"type": "text", "text": prompt},
                {"type": "image_url",
                 "image_url": {"url": f"data:{mime};base64," + base64.b64encode(image_bytes).decode("ascii")}},
            ],
        }],
        "max_tokens": max_tokens,
        "temperature": 0,
    }
    request = urllib.request.Request(endpoint.base_url + "/chat/completions",
                                     data=json.dumps(body).encode("utf-8"),
                                     headers=endpoint.headers("application/json"), method="POST")
    answer = _send(request, timeout, endpoint.what)
    try:
        choice = answer["choices"][0]
        if isinstance(choice, dict) and choice.get("finish_reason") == "content_filter":
            raise moderation_refusal(endpoint.what, "finish_reason content_filter")
        text = choice["message"]["content"]
    except (KeyError, IndexError, TypeError):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", "vision endpoint answered without a message") from None
    if isinstance(text, list):  # content parts
        text = "".join(p.get("text", "") for p in text if isinstance(p, dict))
    usage = answer.get("usage") if isinstance(answer, dict) else None
    tokens = usage.get("total_tokens") if isinstance(usage, dict) else None
    return str(text or ""), tokens if isinstance(tokens, int) and tokens >= 0 else 0


def transcribe_audio(endpoint, file_name, data, mime, timeout=600, prompt=None):
    """The JSON answer of an audio transcription upload (verbose form);
    `prompt` (words the speech is likely to hold) is sent when not empty."""
    boundary = "----tessorin" + uuid.uuid4().hex
    parts = []
    fields = [("model", endpoint.model), ("response_format", "verbose_json")]
    if prompt:
        fields.append(("prompt", prompt))
    for name, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    safe_name = file_name.replace('"', "_").replace("\r", "_").replace("\n", "_")
    parts.append((f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{safe_name}"\r\n'
                  f"Content-Type: {mime}\r\n\r\n").encode("utf-8") + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    request = urllib.request.Request(endpoint.base_url + "/audio/transcriptions", data=b"".join(parts),
                                     headers=endpoint.headers(f"multipart/form-data; boundary={boundary}"),
                                     method="POST")
    return _send(request, timeout, endpoint.what)


# ---- Plain chat completions ------------------------------------------------
#
#     endpoint = chat_endpoint(config["vlm"])      # base_url, model, api_key
#     answer = chat_completion(endpoint, [{"role": "user", "content": "..."}],
#                              max_tokens=2000, temperature=0.3)
#     answer.text, answer.model, answer.total_tokens, answer.finish_reason
#
# One POST {base_url}/chat/completions, not streamed. The key travels only in
# the Authorization header. A request waits at most `timeout` seconds for
# each read and `deadline` seconds in all; a network failure, a time-out,
# 408, 429 and every 5xx answer are tried again twice, with a growing pause.
# Redirects are not followed (the key would go wherever the service points).
# The answer is read up to CHAT_MAX_ANSWER_BYTES. Failures raise RunnerError:
# NETWORK_ERROR (unreachable, timed out), AUTH_OR_MODEL_ERROR (key refused,
# model unknown: the model is named), HTTP_<status>, BAD_RESPONSE,
# ANSWER_TOO_LARGE. Messages name the service's host and the status, never
# the key, the request or the service's own text.

CHAT_TIMEOUT = 180
CHAT_DEADLINE = 900
CHAT_ATTEMPTS = 3
CHAT_MAX_ANSWER_BYTES = 8 << 20
_CHAT_MAX_ERROR_BYTES = 64 << 10
_THINK_BLOCK = re.compile(r"<think>.*?</think>", re.S)
_ERROR_TOKEN = re.compile(r"^[A-Za-z0-9_.\-]{1,64}$")

ChatAnswer = collections.namedtuple("ChatAnswer", "text model total_tokens finish_reason")


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None  # urllib then raises the 3xx as an HTTPError


_chat_opener = urllib.request.build_opener(_NoRedirect)


def chat_endpoint(section):
    """The chat endpoint of a configuration section (``provider``, ``model``,
    ``base_url``, ``api_key``); RunnerError when base URL or model is missing
    or the address is not http(s)."""
    return Endpoint(section, "chat")


def thinking_extra(section, thinking):
    """Request members for a ``thinking`` setting: "enabled" asks the model to
    think (``enable_thinking``); otherwise nothing is asked, except that
    DashScope (Qwen) services, which think by default, are told not to."""
    if thinking == "enabled":
        return {"enable_thinking": True}
    provider = str((section or {}).get("provider", "")) if isinstance(section, dict) else ""
    return {"enable_thinking": False} if "dashscope" in provider.lower() else {}


def _service_label(endpoint):
    parts = urllib.parse.urlsplit(endpoint.base_url)
    host = parts.hostname or "?"
    try:
        port = parts.port
    except ValueError:
        port = None
    return f"model service {host}:{port}" if port else f"model service {host}"


def _error_token(body):
    """A short code or type the service put in its error object, if any."""
    try:
        err = json.loads(body.decode("utf-8", "replace")).get("error")
    except (ValueError, AttributeError):
        return ""
    if not isinstance(err, dict):
        return ""
    for key in ("code", "type"):
        value = err.get(key)
        if isinstance(value, str) and _ERROR_TOKEN.match(value):
            return f" ({value})"
    return ""


def _chat_http_failure(status, body, endpoint):
    label = _service_label(endpoint)
    if status in (401, 403):
        return RunnerError(EXIT_AUTH_OR_MODEL, AUTH_OR_MODEL_ERROR, f"{label} refused the API key (HTTP {status})")
    lower = body.decode("utf-8", "replace").lower()
    if status == 404 or (status == 400 and "model" in lower):
        return RunnerError(EXIT_AUTH_OR_MODEL, AUTH_OR_MODEL_ERROR,
                           f"{label} does not know the model {endpoint.model!r} (HTTP {status})")
    if 300 <= status < 400:
        return RunnerError(EXIT_BAD_INPUT, f"HTTP_{status}",
                           f"{label} answered HTTP {status}, a redirect, which is not followed")
    error = RunnerError(EXIT_BAD_INPUT, f"HTTP_{status}", f"{label} answered HTTP {status}{_error_token(body)}")
    return RetryableFailure(error) if status in (408, 429) or status >= 500 else error


def _read_bounded(response, limit, deadline, endpoint):
    chunks, size = [], 0
    while True:
        if time.monotonic() > deadline:
            raise RetryableFailure(RunnerError(EXIT_NETWORK, NETWORK_ERROR,
                                               f"{_service_label(endpoint)} did not finish its answer in time"))
        chunk = response.read(1 << 16)
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > limit:
            raise RunnerError(EXIT_BAD_INPUT, "ANSWER_TOO_LARGE",
                              f"{_service_label(endpoint)} answered more than {limit >> 20} MiB")
        chunks.append(chunk)


def _send_chat(request, endpoint, timeout, deadline, limit):
    try:
        with _chat_opener.open(request, timeout=timeout) as response:
            return _read_bounded(response, limit, deadline, endpoint)
    except urllib.error.HTTPError as exc:
        body = exc.read(_CHAT_MAX_ERROR_BYTES) or b""
        raise _chat_http_failure(exc.code, body, endpoint) from None
    except (urllib.error.URLError, socket.timeout, ConnectionError, OSError) as exc:
        reason = getattr(exc, "reason", None) or exc
        what = "did not answer in time" if isinstance(reason, TimeoutError) else f"unreachable: {reason}"
        raise RetryableFailure(RunnerError(EXIT_NETWORK, NETWORK_ERROR, f"{_service_label(endpoint)} {what}")) from None


def _answer_text(message):
    content = message.get("content") if isinstance(message, dict) else None
    if isinstance(content, list):  # content parts
        content = "".join(p.get("text", "") for p in content if isinstance(p, dict) and isinstance(p.get("text"), str))
    if not isinstance(content, str):
        return ""
    return _THINK_BLOCK.sub("", content).strip()


def _parse_chat_answer(body, endpoint):
    label = _service_label(endpoint)
    try:
        answer = json.loads(body.decode("utf-8"))
        choice = answer["choices"][0]
    except (UnicodeDecodeError, ValueError, KeyError, IndexError, TypeError):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} answered something that is not a chat completion") from None
    text = _answer_text(choice.get("message") if isinstance(choice, dict) else None)
    if not text:
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} answered without any text")
    usage = answer.get("usage")
    tokens = usage.get("total_tokens") if isinstance(usage, dict) else None
    model = answer.get("model")
    finish = choice.get("finish_reason") if isinstance(choice, dict) else None
    return ChatAnswer(text, model if isinstance(model, str) and model.strip() else endpoint.model,
                      tokens if isinstance(tokens, int) and not isinstance(tokens, bool) and tokens >= 0 else 0,
                      finish if isinstance(finish, str) else None)


def _env_seconds(name, default):
    """Seconds from the environment variable `name` when it holds a positive
    number, else `default`."""
    import os

    try:
        value = float(os.environ.get(name, ""))
    except ValueError:
        return default
    return value if value > 0 else default


def _chat_body(endpoint, messages, stream, max_tokens, temperature, extra, tools=None):
    body = {"model": endpoint.model, "messages": messages, "stream": stream}
    if stream:
        body["stream_options"] = {"include_usage": True}
    if tools:
        body["tools"] = tools
    if max_tokens is not None:
        body["max_tokens"] = max_tokens
    if temperature is not None:
        body["temperature"] = temperature
    body.update(extra or {})
    return body


def _with_retries_masked(endpoint, send, on_retry, attempts):
    """``call_with_retries`` with the key masked in the failure's message."""
    try:
        return call_with_retries(send, on_retry or (lambda reason: None), attempts=attempts)
    except RunnerError as exc:
        exc.message = secret_mask.mask_secrets(exc.message, [endpoint.api_key])
        exc.args = (exc.message,)
        raise


def chat_completion(endpoint, messages, max_tokens=None, temperature=None, extra=None, timeout=None,
                    deadline=CHAT_DEADLINE, attempts=CHAT_ATTEMPTS, max_answer_bytes=CHAT_MAX_ANSWER_BYTES,
                    on_retry=None):
    """The ChatAnswer of one chat completion of ``messages``; ``extra``
    members are added to the request body (``enable_thinking`` and the like).
    Raises RunnerError as the section above says."""
    timeout = timeout or _env_seconds("TESSORIN_MODEL_TIMEOUT", CHAT_TIMEOUT)
    body = _chat_body(endpoint, messages, False, max_tokens, temperature, extra)
    raw = _post_json(endpoint, "/chat/completions", body, timeout, deadline, attempts, max_answer_bytes, on_retry)
    return _parse_chat_answer(raw, endpoint)


def _post_json(endpoint, path, body, timeout, deadline, attempts, max_answer_bytes, on_retry):
    """The raw answer of POST {base_url}{path} with the JSON ``body``, with
    retries; the key is masked from the message of a failure."""
    data = json.dumps(body, ensure_ascii=False).encode("utf-8")

    def send():
        request = urllib.request.Request(endpoint.base_url + path, data=data,
                                         headers=endpoint.headers("application/json"), method="POST")
        return _send_chat(request, endpoint, timeout, time.monotonic() + deadline, max_answer_bytes)

    return _with_retries_masked(endpoint, send, on_retry, attempts)


# ---- Streamed chat completions ----------------------------------------------
#
#     answer = chat_stream(endpoint, messages, on_delta=lambda kind, text: ...,
#                          tools=[...], max_tokens=2000)
#     answer.text, answer.reasoning, answer.tool_calls, answer.total_tokens
#
# The same POST with "stream": true, read as server-sent events up to
# "data: [DONE]": each delta of the answer ("content") or of its reasoning
# ("reasoning") goes to ``on_delta`` as it arrives; tool calls are gathered
# from their pieces; usage comes from the last chunk that carries it. A reply
# that sends no byte for ``stall_timeout`` seconds is a stalled reply
# (NETWORK_ERROR). Failures before the first delta are tried again like
# ``chat_completion``'s; once a delta went out nothing is retried (the reader
# has it already). A service that ignores "stream" and answers one JSON
# completion is read as one delta. The reply is read up to
# ``max_answer_bytes``, one event line up to CHAT_MAX_EVENT_BYTES.
#
# Time-outs come from the environment when set (tests shorten them):
# TESSORIN_MODEL_TIMEOUT (seconds for the answer to start) and
# TESSORIN_MODEL_STALL_TIMEOUT (seconds of silence inside a reply).

CHAT_STALL_TIMEOUT = 120
CHAT_MAX_EVENT_BYTES = 1 << 20

StreamAnswer = collections.namedtuple("StreamAnswer",
                                      "text reasoning tool_calls model total_tokens cached_tokens finish_reason")


def _count(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


class _StreamState:
    def __init__(self, endpoint, on_delta):
        self.endpoint = endpoint
        self.on_delta = on_delta
        self.text, self.reasoning, self.tools = [], [], {}
        self.model, self.usage, self.finish = None, None, None
        self.delivered = False

    def deliver(self, kind, piece):
        if isinstance(piece, str) and piece:
            (self.text if kind == "content" else self.reasoning).append(piece)
            self.delivered = True
            self.on_delta(kind, piece)

    def take_tool_pieces(self, calls):
        for call in calls if isinstance(calls, list) else ():
            if not isinstance(call, dict):
                continue
            index = call.get("index") if isinstance(call.get("index"), int) else len(self.tools)
            slot = self.tools.setdefault(index, {"id": "", "name": "", "arguments": ""})
            if isinstance(call.get("id"), str):
                slot["id"] = call["id"]
            function = call.get("function") if isinstance(call.get("function"), dict) else {}
            for key in ("name", "arguments"):
                if isinstance(function.get(key), str):
                    slot[key] += function[key]

    def take_chunk(self, chunk):
        if not isinstance(chunk, dict):
            return
        if isinstance(chunk.get("model"), str) and chunk["model"].strip():
            self.model = chunk["model"]
        if isinstance(chunk.get("usage"), dict):
            self.usage = chunk["usage"]
        for choice in chunk.get("choices") or ():
            if not isinstance(choice, dict):
                continue
            delta = choice.get("delta") if isinstance(choice.get("delta"), dict) else choice.get("message")
            if isinstance(delta, dict):
                self.deliver("reasoning", delta.get("reasoning_content") or delta.get("reasoning"))
                self.deliver("content", delta.get("content"))
                self.take_tool_pieces(delta.get("tool_calls"))
            if isinstance(choice.get("finish_reason"), str):
                self.finish = choice["finish_reason"]

    def answer(self):
        usage = self.usage or {}
        details = usage.get("prompt_tokens_details") if isinstance(usage.get("prompt_tokens_details"), dict) else {}
        cached = _count(details.get("cached_tokens"))
        if cached is None:
            cached = _count(usage.get("prompt_cache_hit_tokens"))
        text = _THINK_BLOCK.sub("", "".join(self.text)).strip()
        calls = [self.tools[i] for i in sorted(self.tools) if self.tools[i]["name"]]
        return StreamAnswer(text, "".join(self.reasoning), calls, self.model or self.endpoint.model,
                            _count(usage.get("total_tokens")) or 0, cached, self.finish)


def _stream_failure(endpoint, what):
    return RetryableFailure(RunnerError(EXIT_NETWORK, NETWORK_ERROR, f"{_service_label(endpoint)} {what}"))


def _read_events(response, state, limit, deadline):
    """Feeds the reply's events to ``state`` until [DONE] or the end."""
    size, pending = 0, b""
    while True:
        if time.monotonic() > deadline:
            raise _stream_failure(state.endpoint, "did not finish its answer in time")
        piece = response.read1(1 << 16) if hasattr(response, "read1") else response.read(1 << 16)
        if not piece:
            break
        size += len(piece)
        if size > limit:
            raise RunnerError(EXIT_BAD_INPUT, "ANSWER_TOO_LARGE",
                              f"{_service_label(state.endpoint)} answered more than {limit >> 20} MiB")
        pending += piece
        *lines, pending = pending.split(b"\n")
        if len(pending) > CHAT_MAX_EVENT_BYTES:
            raise RunnerError(EXIT_BAD_INPUT, "ANSWER_TOO_LARGE",
                              f"{_service_label(state.endpoint)} sent an event line longer than "
                              f"{CHAT_MAX_EVENT_BYTES >> 20} MiB")
        for line in lines:
            if _take_event_line(line, state):
                return
    if pending.strip():
        _take_event_line(pending, state)


def _take_event_line(line, state):
    """True at the closing [DONE]."""
    line = line.strip()
    if not line.startswith(b"data:"):
        return False  # comments, event names, blank separators
    data = line[5:].strip()
    if data == b"[DONE]":
        return True
    try:
        chunk = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE",
                          f"{_service_label(state.endpoint)} sent a stream event that is not JSON") from None
    if isinstance(chunk, dict) and isinstance(chunk.get("error"), dict):
        raise RunnerError(EXIT_BAD_INPUT, "HTTP_STREAM_ERROR",
                          f"{_service_label(state.endpoint)} broke off its answer{_error_token(data)}")
    state.take_chunk(chunk)
    return False


def _send_stream(request, state, timeout, stall, deadline, limit):
    try:
        with _chat_opener.open(request, timeout=timeout) as response:
            sock = getattr(getattr(getattr(response, "fp", None), "raw", None), "_sock", None)
            if sock is not None:
                sock.settimeout(stall)
            if "text/event-stream" not in (response.headers.get("Content-Type") or "").lower():
                state.take_chunk(json.loads(_read_bounded(response, limit, deadline, state.endpoint).decode("utf-8")))
                return
            _read_events(response, state, limit, deadline)
    except urllib.error.HTTPError as exc:
        raise _chat_http_failure(exc.code, exc.read(_CHAT_MAX_ERROR_BYTES) or b"", state.endpoint) from None
    except (UnicodeDecodeError, ValueError):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE",
                          f"{_service_label(state.endpoint)} answered something that is not a chat completion") from None
    except (urllib.error.URLError, socket.timeout, ConnectionError, OSError) as exc:
        reason = getattr(exc, "reason", None) or exc
        stalled = isinstance(reason, TimeoutError) or isinstance(exc, TimeoutError)
        raise _stream_failure(state.endpoint, "stopped answering (stalled reply)" if state.delivered or stalled
                              else f"unreachable: {reason}") from None


def chat_stream(endpoint, messages, on_delta, tools=None, max_tokens=None, temperature=None, extra=None,
                timeout=None, stall_timeout=None, deadline=CHAT_DEADLINE, attempts=CHAT_ATTEMPTS,
                max_answer_bytes=CHAT_MAX_ANSWER_BYTES, on_retry=None):
    """The StreamAnswer of one streamed chat completion; ``on_delta(kind,
    text)`` gets each piece as it arrives. Raises RunnerError as the section
    above says."""
    timeout = timeout or _env_seconds("TESSORIN_MODEL_TIMEOUT", CHAT_TIMEOUT)
    stall = stall_timeout or _env_seconds("TESSORIN_MODEL_STALL_TIMEOUT", CHAT_STALL_TIMEOUT)
    data = json.dumps(_chat_body(endpoint, messages, True, max_tokens, temperature, extra, tools),
                      ensure_ascii=False).encode("utf-8")

    def send():
        state = _StreamState(endpoint, on_delta)
        request = urllib.request.Request(endpoint.base_url + "/chat/completions", data=data,
                                         headers=dict(endpoint.headers("application/json"),
                                                      Accept="text/event-stream"), method="POST")
        try:
            _send_stream(request, state, timeout, stall, time.monotonic() + deadline, max_answer_bytes)
        except RetryableFailure as failure:
            if state.delivered:  # the reader has part of it: no second answer
                raise failure.error from None
            raise
        return state.answer()

    return _with_retries_masked(endpoint, send, on_retry, attempts)


# ---- Embeddings ------------------------------------------------------------
#
#     vectors = embed_texts(Endpoint(section, "embeddings"), ["text", ...])
#
# One POST {base_url}/embeddings with {"model", "input": [texts]}, sent and
# read as a chat completion is (no redirects, bounded answer, retries, the
# key only in the Authorization header and masked from every message).

EMBEDDINGS_MAX_ANSWER_BYTES = 64 << 20


def _embedding_of(item, label):
    vector = item.get("embedding") if isinstance(item, dict) else None
    if (not isinstance(vector, list) or not vector
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) for x in vector)):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} answered an item without a vector of numbers")
    return [float(x) for x in vector]


def _parse_embeddings(body, endpoint, count):
    label = _service_label(endpoint)
    try:
        data = json.loads(body.decode("utf-8")).get("data")
    except (UnicodeDecodeError, ValueError, AttributeError):
        data = None
    if not isinstance(data, list) or len(data) != count:
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} did not answer one vector for each of {count} texts")
    vectors = [None] * count
    for position, item in enumerate(data):
        index = item.get("index", position) if isinstance(item, dict) else position
        if (not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < count
                or vectors[index] is not None):
            raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} answered a bad vector index")
        vectors[index] = _embedding_of(item, label)
    if len({len(v) for v in vectors}) != 1:
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{label} answered vectors of different lengths")
    return vectors


def embed_texts(endpoint, texts, timeout=CHAT_TIMEOUT, deadline=CHAT_DEADLINE, attempts=CHAT_ATTEMPTS,
                on_retry=None):
    """The vectors of ``texts`` (lists of floats, in the order of the texts):
    one per text, all of one length, placed by their ``index`` members (by
    their order when absent). Raises RunnerError as the chat section says."""
    raw = _post_json(endpoint, "/embeddings", {"model": endpoint.model, "input": list(texts)}, timeout, deadline,
                     attempts, EMBEDDINGS_MAX_ANSWER_BYTES, on_retry)
    return _parse_embeddings(raw, endpoint, len(texts))


def ask_configured(config, chat_messages, max_tokens, temperature=0.3, **kwargs):
    """One chat completion for an engine configuration {vlm, options}:
    ``thinking`` "enabled" asks the model to think; DashScope models are
    told not to otherwise. ``kwargs`` go to ``chat_completion`` (timeout,
    attempts …)."""
    config = config if isinstance(config, dict) else {}
    endpoint = chat_endpoint(config.get("vlm"))
    options = config.get("options") if isinstance(config.get("options"), dict) else {}
    extra = thinking_extra(config.get("vlm"), options.get("thinking"))
    return chat_completion(endpoint, chat_messages, max_tokens=max_tokens, temperature=temperature, extra=extra,
                           **kwargs)


_FENCED = re.compile(r"^\s*```[A-Za-z]*\s*\n(.*?)\n\s*```\s*$", re.S)


def strip_fence(text):
    """A model's answer without the one code fence around it, trimmed."""
    m = _FENCED.match(text)
    return m.group(1).strip() if m else text.strip()


def json_in_answer(text, want=(dict, list)):
    """The first JSON value of a type in ``want`` that a model's answer
    holds (inside a fence, from an opening bracket to the last matching
    closing one; the earlier bracket is tried first), or None."""
    body = strip_fence(text or "")
    spans = sorted((body.find(o), body.rfind(c)) for o, c in (("{", "}"), ("[", "]")))
    for start, end in spans:
        if start == -1 or end <= start:
            continue
        try:
            value = json.loads(body[start:end + 1])
        except ValueError:
            continue
        if isinstance(value, want):
            return value
    return None
