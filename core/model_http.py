"""Calls to OpenAI-compatible model services: vision chat completions and
speech transcription for the transcription runners, and plain (text) chat
completions for drafting and analysis (section at the end of the file).

Failures become ``RunnerError`` with the exit codes of ``core.transcribe``:
no answer, a dropped connection or a time-out is a network failure (5);
401 and 403 (key refused) and 404 or a 400 naming the model (unknown model,
or one that cannot read images) are 6; other statuses end the run with 3
and the category ``HTTP_<status>``, once retries of the passing ones (a
server error, too many requests) are spent: the service answered, so it is
no network failure.
Only http and https addresses are used. Keys go in the Authorization
header and never into a message.
"""

import collections
import json
import re
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

from core import secret_mask
from core.transcribe import EXIT_AUTH_OR_MODEL, EXIT_BAD_INPUT, EXIT_NETWORK, EXIT_NOT_CONFIGURED, RunnerError

NETWORK_ERROR = "NETWORK_ERROR"
AUTH_OR_MODEL_ERROR = "AUTH_OR_MODEL_ERROR"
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


def _classify_http(status, body, what):
    text = body.decode("utf-8", "replace")[:300].strip()
    lower = text.lower()
    if status in (401, 403):
        return RunnerError(EXIT_AUTH_OR_MODEL, AUTH_OR_MODEL_ERROR, f"{what} endpoint refused the key (HTTP {status})")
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
        text = answer["choices"][0]["message"]["content"]
    except (KeyError, IndexError, TypeError):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", "vision endpoint answered without a message") from None
    if isinstance(text, list):  # content parts
        text = "".join(p.get("text", "") for p in text if isinstance(p, dict))
    usage = answer.get("usage") if isinstance(answer, dict) else None
    tokens = usage.get("total_tokens") if isinstance(usage, dict) else None
    return str(text or ""), tokens if isinstance(tokens, int) and tokens >= 0 else 0


def transcribe_audio(endpoint, file_name, data, mime, timeout=600):
    """The JSON answer of an audio transcription upload (verbose form)."""
    boundary = "----tessorin" + uuid.uuid4().hex
    parts = []
    for name, value in (("model", endpoint.model), ("response_format", "verbose_json")):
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


def chat_completion(endpoint, messages, max_tokens=None, temperature=None, extra=None, timeout=CHAT_TIMEOUT,
                    deadline=CHAT_DEADLINE, attempts=CHAT_ATTEMPTS, max_answer_bytes=CHAT_MAX_ANSWER_BYTES,
                    on_retry=None):
    """The ChatAnswer of one chat completion of ``messages``; ``extra``
    members are added to the request body (``enable_thinking`` and the like).
    Raises RunnerError as the section above says."""
    body = {"model": endpoint.model, "messages": messages, "stream": False}
    if max_tokens is not None:
        body["max_tokens"] = max_tokens
    if temperature is not None:
        body["temperature"] = temperature
    body.update(extra or {})
    data = json.dumps(body, ensure_ascii=False).encode("utf-8")

    def send():
        request = urllib.request.Request(endpoint.base_url + "/chat/completions", data=data,
                                         headers=endpoint.headers("application/json"), method="POST")
        return _send_chat(request, endpoint, timeout, time.monotonic() + deadline, max_answer_bytes)

    try:
        raw = call_with_retries(send, on_retry or (lambda reason: None), attempts=attempts)
    except RunnerError as exc:
        exc.message = secret_mask.mask_secrets(exc.message, [endpoint.api_key])
        exc.args = (exc.message,)
        raise
    return _parse_chat_answer(raw, endpoint)


def chat_for_config(config, messages, max_tokens=None, temperature=0.3, **kwargs):
    """One chat completion with the endpoint of an engine configuration
    (``vlm``) and its ``options``: "enabled" thinking asks the model to
    think; otherwise DashScope (Qwen) services are told not to, others
    nothing. ``kwargs`` go to ``chat_completion`` (timeout, deadline …)."""
    config = config if isinstance(config, dict) else {}
    endpoint = chat_endpoint(config.get("vlm"))
    options = config.get("options") if isinstance(config.get("options"), dict) else {}
    extra = {}
    if options.get("thinking") == "enabled":
        extra["enable_thinking"] = True
    elif "dashscope" in str((config.get("vlm") or {}).get("provider", "")).lower():
        extra["enable_thinking"] = False
    return chat_completion(endpoint, messages, max_tokens=max_tokens, temperature=temperature, extra=extra, **kwargs)


_JSON_FENCE = re.compile(r"^\s*```[a-zA-Z]*\s*\n(.*?)\n\s*```\s*$", re.S)


def json_in_answer(text):
    """The JSON object or array a model's answer holds (inside a fence or
    between its first opening and last closing bracket), or None."""
    m = _JSON_FENCE.match(text or "")
    body = m.group(1) if m else (text or "")
    starts = [i for i in (body.find("{"), body.find("[")) if i != -1]
    if not starts:
        return None
    start = min(starts)
    end = body.rfind("}" if body[start] == "{" else "]")
    try:
        return json.loads(body[start:end + 1]) if end > start else None
    except ValueError:
        return None
