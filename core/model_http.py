"""Calls to OpenAI-compatible model services: vision chat completions and
speech transcription for the transcription runners, text embeddings for
the rebuild of block vectors.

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

import json
import math
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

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


def _send(request, timeout, what, max_bytes=None):
    """The JSON answer of ``request``; with ``max_bytes`` a longer body is
    refused unread past that bound."""
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            body = response.read() if max_bytes is None else response.read(max_bytes + 1)
            if max_bytes is not None and len(body) > max_bytes:
                raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE",
                                  f"{what} endpoint answered more than {max_bytes} bytes")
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


# The longest embeddings answer read: a batch of vectors as JSON text.
MAX_EMBEDDINGS_REPLY_BYTES = 64 << 20


def _embedding_of(item, what):
    vector = item.get("embedding") if isinstance(item, dict) else None
    if (not isinstance(vector, list) or not vector
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) for x in vector)):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{what} endpoint answered an item without a vector of numbers")
    return [float(x) for x in vector]


def embed_texts(endpoint, texts, timeout=120, on_retry=None):
    """The vectors of ``texts`` (lists of floats, in the order of the texts)
    from ``POST {base_url}/embeddings`` of an OpenAI-compatible service. The
    answer must hold one vector per text, all of one length; its ``index``
    members place them (their order when absent)."""
    body = {"model": endpoint.model, "input": list(texts)}
    request = urllib.request.Request(endpoint.base_url + "/embeddings",
                                     data=json.dumps(body, ensure_ascii=False).encode("utf-8"),
                                     headers=endpoint.headers("application/json"), method="POST")
    answer = call_with_retries(lambda: _send(request, timeout, endpoint.what, MAX_EMBEDDINGS_REPLY_BYTES),
                               on_retry or (lambda _reason: None))
    data = answer.get("data") if isinstance(answer, dict) else None
    if not isinstance(data, list) or len(data) != len(texts):
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE",
                          f"{endpoint.what} endpoint did not answer one vector for each of {len(texts)} texts")
    vectors = [None] * len(texts)
    for position, item in enumerate(data):
        index = item.get("index", position) if isinstance(item, dict) else position
        if (not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < len(texts)
                or vectors[index] is not None):
            raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{endpoint.what} endpoint answered a bad vector index")
        vectors[index] = _embedding_of(item, endpoint.what)
    if len({len(v) for v in vectors}) != 1:
        raise RunnerError(EXIT_BAD_INPUT, "BAD_RESPONSE", f"{endpoint.what} endpoint answered vectors of different lengths")
    return vectors
