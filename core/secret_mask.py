"""Masking of the keys an engine process was given, in everything it writes.

Every runner and sub-command that reads a configuration hands it to
``guard_output(config)``: the text of each member named like a secret
(``is_secret_name``) becomes a secret of the process, and from then on
standard output and standard error (events, messages, tracebacks) pass
through ``mask``. Files the process writes for others to read (reports,
run folders) go through ``mask`` too. Secrets shorter than 8 characters
are never masked: a short key would mask ordinary words.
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


def mask_secrets(text, secrets):
    """``text`` with every occurrence of each secret (trimmed, 8 characters or
    more) replaced by the marker; longer secrets first."""
    text = str(text)
    usable = {s.strip() for s in secrets if isinstance(s, str) and len(s.strip()) >= MIN_SECRET_CHARS}
    for s in sorted(usable, key=len, reverse=True):
        text = text.replace(s, MARKER)
    return text


def mask(text):
    """``text`` with the secrets of this process masked."""
    return mask_secrets(text, _held)


class _MaskingStream:
    """A text stream that masks the process's secrets in every write."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        self._stream.write(mask(text))
        return len(text)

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
