"""Masking of the keys an engine process was given, in everything it writes.

Every runner and sub-command that reads a configuration hands it to
``guard_output(config)``: the text of each member named like a secret
(``is_secret_name``) becomes a secret of the process, and from then on
standard output and standard error (events, messages, tracebacks) pass
through ``mask``, each secret in every form it is echoed in (as it is,
encoded in any of the ways ``mask_secrets`` undoes, in Base64). Files the
process writes for others to read (reports, run folders) go through ``mask``
too.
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
        encoded = base64.b64encode(bytes(offset) + data)
        first = -(-8 * offset // 6)  # characters touching the leading bytes
        last = (8 * (offset + len(data))) // 6  # characters wholly inside
        piece = encoded[first:last]
        pieces.append(piece.translate(alphabet) if alphabet else piece)
    return pieces


_URL_ALPHABET = bytes.maketrans(b"+/", b"-_")


def secret_forms(secret):
    """What is looked for, as UTF-8: the secret and its Base64 and Base64url
    pieces (at each offset in a longer encoded text), 8 characters or more.
    Encoded forms of these are found on the decoded views of a text
    (``_layers``)."""
    data = secret.encode("utf-8")
    pieces = [p for p in _base64_pieces(data, None) + _base64_pieces(data, _URL_ALPHABET)
              if len(p) >= MIN_SECRET_CHARS]
    return list(dict.fromkeys(pieces + [data]))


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


# Decoding passes after the text as it is, and the longest escape sequence
# a pass reads ("&DiacriticalGrave;").
_PASSES = 4
_LONGEST_ESCAPE = 18
_escapes = None


def _escape_reader():
    """(pattern, fixed): the escape sequences a pass reads, in the order they
    are tried at each byte: "%" and two hexadecimal digits; a JSON escape
    ("\\u" with four digits, a surrogate pair as one); an HTML character
    reference with its ";"; a line break (CR, LF or CR LF) before a Base64
    character, which stands for nothing. ``fixed`` maps those that always
    stand for the same bytes."""
    global _escapes
    if _escapes is None:
        import re

        pattern = re.compile(rb"""%[0-9A-Fa-f]{2}
            | \\(?:u([dD][89abAB][0-9A-Fa-f]{2})\\u([dD][c-fC-F][0-9A-Fa-f]{2}) | u([0-9A-Fa-f]{4}) | ["\\/bfnrt])
            | &(?:\#[xX]([0-9A-Fa-f]{1,6}) | \#([0-9]{1,7}) | ([A-Za-z]{1,16}));
            | \r\n?(?=[A-Za-z0-9+/=_-]) | \n(?=[A-Za-z0-9+/=_-])""", re.X)
        hex_digits = "0123456789ABCDEFabcdef"
        fixed = {("%" + a + b).encode(): bytes((int(a + b, 16),)) for a in hex_digits for b in hex_digits}
        fixed.update({b'\\"': b'"', b"\\\\": b"\\", b"\\/": b"/", b"\\b": b"\b", b"\\f": b"\f",
                      b"\\n": b"\n", b"\\r": b"\r", b"\\t": b"\t", b"\r\n": b"", b"\r": b"", b"\n": b""})
        _escapes = pattern, fixed
    return _escapes


_named = None


def _named_reference(name):
    """What the HTML named character reference ``name`` stands for, when it
    is one ASCII character."""
    global _named
    if _named is None:
        from html.entities import html5

        _named = {k[:-1].encode(): v.encode() for k, v in html5.items()
                  if k.endswith(";") and len(v) == 1 and ord(v) < 128}
    return _named.get(name)


def _stands_for(m):
    """The bytes an escape sequence matched by the reader stands for; None
    for a surrogate alone, a reference to no character or an unknown name."""
    high, low, unit, hex_ref, decimal_ref, name = m.groups()
    if high is not None:
        c = 0x10000 + ((int(high, 16) - 0xD800) << 10) + (int(low, 16) - 0xDC00)
    elif unit is not None:
        c = int(unit, 16)
        if 0xD800 <= c < 0xE000:
            return None
    elif name is not None:
        return _named_reference(name)
    else:
        c = int(hex_ref, 16) if hex_ref is not None else int(decimal_ref)
        if not 1 <= c <= 0x10FFFF or 0xD800 <= c < 0xE000:
            return None
    return chr(c).encode("utf-8")


def _decode_once(data):
    """One decoding pass over ``data``: (view, pieces, starts), each piece
    (view_start, view_end, start, end) an escape undone, read from
    data[start:end]; the bytes between pieces are copied one for one. None
    when there is no escape."""
    pattern, fixed = _escape_reader()
    out, pieces = [], []
    copied = size = 0
    for m in pattern.finditer(data):
        stands_for = fixed.get(m.group())
        if stands_for is None:
            stands_for = _stands_for(m)
            if stands_for is None:
                continue
        start, end = m.span()
        out.append(data[copied:start])
        size += start - copied
        pieces.append((size, size + len(stands_for), start, end))
        out.append(stands_for)
        size += len(stands_for)
        copied = end
    if not pieces:
        return None
    out.append(data[copied:])
    return b"".join(out), pieces, [p[0] for p in pieces]


def _layers(data):
    """The text (no pieces) and its decoded views, each decoded from the one
    before."""
    layers = [(data, None, None)]
    for _ in range(_PASSES):
        step = _decode_once(layers[-1][0])
        if step is None:
            break
        layers.append(step)
    return layers


def _below(layer, v):
    """The bytes (start, end) of the layer below that view byte ``v`` was
    read from."""
    import bisect

    _, pieces, starts = layer
    k = bisect.bisect_right(starts, v) - 1
    if k < 0:
        return v, v + 1
    view_start, view_end, start, end = pieces[k]
    if v < view_end:
        return start, end
    at = v - view_end + end
    return at, at + 1


def _in_text(layers, k, start, end):
    """The bytes of the text under view[start:end] of layer ``k``."""
    for layer in reversed(layers[1:k + 1]):
        start, end = _below(layer, start)[0], _below(layer, end - 1)[1]
    return start, end


def _is_continuation(data, at):
    return at < len(data) and data[at] & 0xC0 == 0x80


def _spans(data, layers, forms):
    """The spans of ``data`` to mask: every occurrence of a form in every
    layer, widened to whole UTF-8 characters, overlapping ones merged, in
    order."""
    spans = []
    for k, (view, _, _) in enumerate(layers):
        for form in forms:
            at = view.find(form)
            while at >= 0:
                start, end = _in_text(layers, k, at, at + len(form))
                while start > 0 and _is_continuation(data, start):
                    start -= 1
                while _is_continuation(data, end):
                    end += 1
                spans.append((start, end))
                at = view.find(form, at + len(form))
    merged = []
    for start, end in sorted(spans):
        if merged and start < merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def _masked(data, spans):
    out, pos = [], 0
    for start, end in spans:
        out += [data[pos:start], MARKER.encode()]
        pos = end
    out.append(data[pos:])
    return b"".join(out).decode("utf-8", "surrogatepass")


def _encoded(text):
    return text.encode("utf-8", "surrogatepass")


def mask_secrets(text, secrets):
    """``text`` with every occurrence of each secret (trimmed, 8 characters or
    more) replaced by the marker: as it is, encoded or in Base64
    (secret_forms). Secrets are looked for in the text and in its decoded
    views (``_layers``: percent escapes, JSON escapes and HTML character
    references undone, line breaks before a Base64 character dropped, up to
    four times over); a match masks the whole escape sequences it was decoded
    from. Overlapping matches make one marker."""
    text = str(text)
    forms = _forms_of(secrets)
    if not forms:
        return text
    data = _encoded(text)
    spans = _spans(data, _layers(data), forms)
    return _masked(data, spans) if spans else text


def mask(text):
    """``text`` with the secrets of this process masked."""
    return mask_secrets(text, _held)


class _MaskingStream:
    """A text stream that masks the process's secrets in what it writes. A
    secret may come in two writes: the end of a write that could still begin
    one waits for the next write or a flush. That tail is the text under the
    last bytes of the most decoded view: the longest form, and for each pass
    an escape sequence the next write may complete."""

    def __init__(self, stream):
        self._stream = stream
        self._pending = ""

    def write(self, text):
        text = str(text)
        pending = self._pending + text
        forms = _forms_of(_held)
        if not forms:
            self._pending = ""
            if pending:
                self._stream.write(pending)
            return len(text)
        data = _encoded(pending)
        layers = _layers(data)
        spans = _spans(data, layers, forms)
        # The cut starts a byte of the most decoded view, so the text after it
        # decodes alone as it does here, and is neither inside a span nor
        # inside a character.
        view = layers[-1][0]
        v = len(view) - (len(forms[0]) - 1 + _PASSES * (_LONGEST_ESCAPE - 1))
        cut = 0
        while v > 0:
            at = _in_text(layers, len(layers) - 1, v, v + 1)[0]
            if not _is_continuation(data, at) and not any(s < at < e for s, e in spans):
                cut = at
                break
            v -= 1
        self._pending = data[cut:].decode("utf-8", "surrogatepass")
        if cut:
            self._stream.write(_masked(data[:cut], [s for s in spans if s[1] <= cut]))
        return len(text)

    def flush(self):
        if self._pending:
            text, self._pending = self._pending, ""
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
