"""Masking of the keys an engine process was given, in everything it writes.

Every runner and sub-command that reads a configuration hands it to
``guard_output(config)``: the text of each member named like a secret
(``is_secret_name``) becomes a secret of the process, and from then on
standard output and standard error (events, messages, tracebacks) pass
through ``mask``, each secret in every form it is echoed in
(``secret_forms``: JSON-escaped, percent-encoded, Base64). Files the process
writes for others to read (reports, run folders) go through ``mask`` too.
Secrets shorter than 8 characters are never masked: a short key would mask
ordinary words.

Every engine start imports this module; the modules that make a secret's
forms are imported only when there is a secret.
"""

import sys

MIN_SECRET_CHARS = 8
MARKER = "[REDACTED]"
_MAX_DEPTH = 64

_held = []


def is_secret_name(name):
    """True for a member name that holds a secret: it contains key, secret,
    credential, password or authorization, or token but not tokens (ASCII
    case ignored)."""
    n = str(name).lower()
    return (any(w in n for w in ("key", "secret", "credential", "password", "authorization"))
            or ("token" in n and "tokens" not in n))


def secret_values(value, _depth=0):
    """The trimmed text values (8 characters or more) of members named like a
    secret, at any depth, each once."""
    found = []
    if _depth >= _MAX_DEPTH:
        return found
    if isinstance(value, dict):
        items = value.items()
    elif isinstance(value, list):
        items = (("", v) for v in value)
    else:
        return found
    for name, v in items:
        if isinstance(v, str) and is_secret_name(name):
            candidates = [v.strip()]
        else:
            candidates = secret_values(v, _depth + 1)
        for s in candidates:
            if len(s) >= MIN_SECRET_CHARS and s not in found:
                found.append(s)
    return found


def _base64_pieces(data, alphabet):
    """The Base64 characters that encode ``data`` alone, for each of the
    three offsets at which it may sit in a longer encoded text."""
    import base64

    pieces = []
    for offset in range(3):
        encoded = base64.b64encode(bytes(offset) + data).decode("ascii")
        first = -(-8 * offset // 6)  # characters touching the leading bytes
        last = (8 * (offset + len(data))) // 6  # characters wholly inside
        piece = encoded[first:last]
        pieces.append(piece.translate(alphabet) if alphabet else piece)
    return pieces


_URL_ALPHABET = str.maketrans("+/", "-_")


def secret_forms(secret):
    """The forms a secret takes in what an endpoint or a program echoes: as
    it is, JSON-escaped (with and without "\\/"), percent-encoded, and in
    Base64 and Base64url (at each offset in a longer encoded text)."""
    import json
    import re
    import urllib.parse

    escaped = json.dumps(secret, ensure_ascii=False)[1:-1]
    escapes = [escaped, escaped.replace("/", "\\/")]
    # An echoed escaped form the process writes into JSON text of its own
    # (events, reports: masked after json.dumps) is escaped once more.
    escapes += [json.dumps(e, ensure_ascii=False)[1:-1] for e in escapes]
    quoted = [urllib.parse.quote(secret, safe=safe) for safe in ("", "/")]
    data = secret.encode("utf-8")
    lower_hex = [re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), q) for q in quoted]
    forms = [secret, *escapes, *quoted, *lower_hex,
             *_base64_pieces(data, None), *_base64_pieces(data, _URL_ALPHABET)]
    return list(dict.fromkeys(f for f in forms if len(f) >= MIN_SECRET_CHARS))


_FORMS_KEPT = 64
_forms_cache = {}


def _forms_of(secrets):
    """Every form of the usable secrets, longest first."""
    usable = frozenset(s.strip() for s in secrets if isinstance(s, str) and len(s.strip()) >= MIN_SECRET_CHARS)
    forms = _forms_cache.get(usable)
    if forms is None:
        if len(_forms_cache) >= _FORMS_KEPT:
            _forms_cache.clear()
        forms = tuple(sorted({f for s in usable for f in secret_forms(s)}, key=lambda f: (-len(f), f)))
        _forms_cache[usable] = forms
    return forms


def mask_secrets(text, secrets):
    """``text`` with every occurrence of each secret (trimmed, 8 characters or
    more) in each of its forms (secret_forms) replaced by the marker; longer
    forms first."""
    text = str(text)
    for form in _forms_of(secrets):
        text = text.replace(form, MARKER)
    return text


def mask(text):
    """``text`` with the secrets of this process masked."""
    return mask_secrets(text, _held)


class _MaskingStream:
    """A text stream that masks the process's secrets in what it writes. A
    secret may come in two writes: the end of a write that could begin one
    (after the last line break: no form of a secret holds one) waits for
    the next write or a flush."""

    def __init__(self, stream):
        self._stream = stream
        self._held_back = ""

    def write(self, text):
        text = str(text)
        masked = mask(self._held_back + text)
        forms = _forms_of(_held)
        keep = min(len(forms[0]) - 1 if forms else 0, len(masked) - masked.rfind("\n") - 1)
        self._held_back = masked[len(masked) - keep:] if keep > 0 else ""
        if len(masked) > len(self._held_back):
            self._stream.write(masked[:len(masked) - len(self._held_back)])
        return len(text)

    def flush(self):
        if self._held_back:
            text, self._held_back = self._held_back, ""
            self._stream.write(mask(text))
        self._stream.flush()

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def guard_output(config):
    """Takes the secrets of ``config`` into the process's secrets and masks
    them, from now on, on standard output and standard error."""
    for s in secret_values(config):
        if s not in _held:
            _held.append(s)
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if stream is not None and not isinstance(stream, _MaskingStream):
            setattr(sys, name, _MaskingStream(stream))
