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


def _long_enough(form):
    return len(_as_text(form)) >= MIN_SECRET_CHARS


def _matched_forms(form):
    """(bytes, loose) pairs for one form: without the characters the loose
    views skip, matched there (``loose``), and the same with each "+" read as
    a space, as form decoding reads it; a form that would be shorter than 8
    characters without them is matched as it is on the views themselves."""
    loose = _without_skipped(form)
    pairs = [(loose, True) if _long_enough(loose) else (form, False)]
    if b"+" in form:
        spaced = loose.replace(b"+", b"")
        if _long_enough(spaced):
            pairs.append((spaced, True))
    return pairs


_FORMS_KEPT = 64
_forms_cache = {}


def _forms_of(secrets):
    """Every (bytes, loose) form of the usable secrets, longest first."""
    usable = frozenset(s.strip() for s in secrets if isinstance(s, str) and len(s.strip()) >= MIN_SECRET_CHARS)
    forms = _forms_cache.get(usable)
    if forms is None:
        if len(_forms_cache) >= _FORMS_KEPT:
            _forms_cache.clear()
        found = {pair for s in usable for f in secret_forms(s) for pair in _matched_forms(f)}
        forms = tuple(sorted(found, key=lambda pair: (-len(pair[0]), pair)))
        _forms_cache[usable] = forms
    return forms


# Decoding passes after the text as it is. Each pass reads every kind of escape
# at once, so a percent escape inside an HTML reference (or the reverse) takes
# two; nested percent-encoding takes one however deep.
_PASSES = 4
_escapes = None


def _escape_reader():
    """(pattern, byte_of, single): the escape sequences a pass reads, in the
    order they are tried at each byte:
    - "%", any number of "25" and two hexadecimal digits (percent-encoding
      nested to any depth is undone at once; without the two digits, the
      "25" stands for "%");
    - a backslash escape: "\\u" with four digits (a surrogate pair as one),
      "\\U" with eight, "\\x" with two (a byte), or one of JSON's ``"\\/bfnrt``;
    - an HTML character reference as HTML reads it: decimal or hexadecimal
      with any number of leading zeros and an optional ";", or a name with
      its ";".
    ``byte_of`` maps two hexadecimal digits to their byte, ``single`` the
    one-character backslash escapes."""
    global _escapes
    if _escapes is None:
        import re

        pattern = re.compile(rb"""%(?:25)*+(?:([0-9A-Fa-f]{2}) | (?<=25)())
            | \\(?:u([dD][89abAB][0-9A-Fa-f]{2})\\u([dD][c-fC-F][0-9A-Fa-f]{2}) | u([0-9A-Fa-f]{4})
                 | U([0-9A-Fa-f]{8}) | x([0-9A-Fa-f]{2}) | (["\\/bfnrt]))
            | &(?:\#[xX]0*+([0-9A-Fa-f]+);? | \#0*+([0-9]+);? | ([A-Za-z]{1,16});)""", re.X)
        hex_digits = "0123456789ABCDEFabcdef"
        byte_of = {(a + b).encode(): bytes((int(a + b, 16),)) for a in hex_digits for b in hex_digits}
        single = {b'"': b'"', b"\\": b"\\", b"/": b"/", b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r",
                  b"t": b"\t"}
        _escapes = pattern, byte_of, single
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


def _scalar(c):
    """The UTF-8 of code point ``c``; None for no character or a surrogate."""
    if not 1 <= c <= 0x10FFFF or 0xD800 <= c < 0xE000:
        return None
    return chr(c).encode("utf-8")


def _stands_for(m):
    """The bytes an escape sequence matched by the reader stands for; None
    for a surrogate alone, a reference to no character or an unknown name."""
    _, byte_of, single = _escape_reader()
    k = m.lastindex
    digits = m.group(k)
    if k in (1, 7):
        return byte_of[digits]
    if k == 2:
        return b"%"
    if k == 4:
        return _scalar(0x10000 + ((int(m.group(3), 16) - 0xD800) << 10) + (int(digits, 16) - 0xDC00))
    if k in (5, 6):
        c = int(digits, 16)
        return None if 0xD800 <= c < 0xE000 or c > 0x10FFFF else chr(c).encode("utf-8")
    if k == 8:
        return single[digits]
    if k == 9:
        return _scalar(int(digits, 16)) if len(digits) <= 6 else None
    if k == 10:
        return _scalar(int(digits)) if len(digits) <= 7 else None
    return _named_reference(digits)


class _View:
    """A view of the bytes below it: ``view`` is ``below`` with each (start,
    end, stands_for) that ``replacements(below)`` yields (in order, not
    overlapping) put in place of below[start:end]. The pieces that map it
    back, each (view_start, view_end, start, end) with the bytes between
    pieces copied one for one, are made when first asked for: most texts hold
    no secret, and then only the views are needed."""

    def __init__(self, view, below=None, replacements=None):
        self.view, self._below, self._replacements = view, below, replacements
        self._pieces = None if replacements else ([], [])

    def pieces(self):
        """(pieces, view_starts)."""
        if self._pieces is None:
            pieces, size, copied = [], 0, 0
            for start, end, stands_for in self._replacements(self._below):
                size += start - copied
                pieces.append((size, size + len(stands_for), start, end))
                size += len(stands_for)
                copied = end
            self._pieces = pieces, [p[0] for p in pieces]
        return self._pieces


def _escapes_in(data):
    """(start, end, stands_for) of each escape sequence in ``data`` that stands
    for something."""
    for m in _escape_reader()[0].finditer(data):
        stands_for = _stands_for(m)
        if stands_for is not None:
            yield m.start(), m.end(), stands_for


def _undone(m):
    stands_for = _stands_for(m)
    return m.group() if stands_for is None else stands_for


def _layers(data):
    """The text and its decoded views, each decoded from the one before; a
    pass that undoes nothing ends them (every escape sequence is longer than
    what it stands for)."""
    layers = [_View(data)]
    for _ in range(_PASSES):
        below = layers[-1].view
        view = _escape_reader()[0].sub(_undone, below)
        if len(view) == len(below):
            break
        layers.append(_View(view, below, _escapes_in))
    return layers


# A key broken by a line break and indentation, or with invisible characters
# inside, is still the key; a longer run of them ends it. The bound also
# keeps what a stream holds back (_MaskingStream) from growing with blank
# output.
_GAP = 64
_BREAK = b"\xff"  # never in UTF-8, so in no form
_skippable_patterns = None


def _skippable():
    """(run, long_run): a run of the characters the loose views skip
    (White_Space and Default_Ignorable_Code_Point), and one of more than
    _GAP of them. They read text decoded from UTF-8 with surrogateescape, so
    that any bytes round-trip."""
    global _skippable_patterns
    if _skippable_patterns is None:
        import re

        from core.basics.ignorable_chars import RANGES

        white_space = ((0x09, 0x0D), (0x20, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680), (0x2000, 0x200A),
                       (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000))
        one = "[" + "".join(re.escape(chr(first)) + "-" + re.escape(chr(last))
                            for first, last in white_space + tuple(RANGES)) + "]"
        _skippable_patterns = re.compile(one + "+"), re.compile(one + "{%d,}" % (_GAP + 1))
    return _skippable_patterns


def _as_text(data):
    return data.decode("utf-8", "surrogateescape")


def _as_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def _without_skipped(data):
    run, long_run = _skippable()
    return _as_bytes(run.sub("", long_run.sub(_as_text(_BREAK), _as_text(data))))


def _runs_in(view):
    """(start, end, stands_for) of each run of skipped characters in ``view``,
    in bytes: nothing, or a break for a long one."""
    text = _as_text(view)
    ascii = view.isascii()
    at = copied = 0
    for m in _skippable()[0].finditer(text):
        start, end = m.span()
        if ascii:
            at, size = start, end - start
        else:
            at += len(_as_bytes(text[copied:start]))
            size = len(_as_bytes(text[start:end]))
        yield at, at + size, _BREAK if end - start > _GAP else b""
        at += size
        copied = end


def _loose(view):
    """``view`` without the runs of white space and ignorable characters; a
    run of more than _GAP characters leaves a break that no form matches
    across."""
    return _View(_without_skipped(view), view, _runs_in)


def _below(layer, v):
    """The bytes (start, end) of the layer below that view byte ``v`` was
    read from."""
    import bisect

    pieces, starts = layer.pieces()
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


def _views(data):
    """The layers of ``data`` (``_layers``), each with its loose view."""
    layers = _layers(data)
    return layers, [_loose(layer.view) for layer in layers]


def _spans(data, layers, looses, forms):
    """The spans of ``data`` to mask: every occurrence of a form in every
    layer (a loose form in the layer's loose view), widened to whole UTF-8
    characters, overlapping ones merged, in order."""
    spans = []
    for k, (layer, loose) in enumerate(zip(layers, looses)):
        for form, is_loose in forms:
            view = loose.view if is_loose else layer.view
            at = view.find(form)
            while at >= 0:
                end = at + len(form)
                if is_loose:
                    start, end = _below(loose, at)[0], _below(loose, end - 1)[1]
                else:
                    start = at
                start, end = _in_text(layers, k, start, end)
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
    views (``_layers``: percent escapes, backslash escapes and HTML character
    references undone, up to four times over), each read without the white
    space and invisible characters inside a run (``_loose``), a "+" of the
    secret also matched by a space; a match masks the whole escape sequences
    it was decoded from. Overlapping matches make one marker."""
    text = str(text)
    forms = _forms_of(secrets)
    if not forms:
        return text
    data = _encoded(text)
    layers, looses = _views(data)
    spans = _spans(data, layers, looses, forms)
    return _masked(data, spans) if spans else text


def mask(text):
    """``text`` with the secrets of this process masked."""
    return mask_secrets(text, _held)


_partial = None


def _unsettled(view):
    """Where the end of ``view`` may still change with what follows it: an
    escape sequence the next bytes may complete or lengthen, or a UTF-8
    character not yet whole. None when nothing may."""
    global _partial
    if _partial is None:
        import re

        _partial = re.compile(rb"""(?:%(?:25)*+[0-9A-Fa-f]?
            | \\(?:u[0-9A-Fa-f]{0,3} | u[dD][89abAB][0-9A-Fa-f]{2}(?:\\(?:u[0-9A-Fa-f]{0,3})?)?
                   | U[0-9A-Fa-f]{0,7} | x[0-9A-Fa-f]?)?
            | &(?:\#(?:[xX][0-9A-Fa-f]*|[0-9]*) | [A-Za-z]{0,16}))\Z""", re.X)
    m = _partial.search(view)
    at = m.start() if m else None
    for back in range(1, min(3, len(view)) + 1):
        lead = view[-back]
        if lead & 0xC0 != 0x80:
            if lead >= 0xC0 and back < (2 if lead < 0xE0 else 3 if lead < 0xF0 else 4):
                at = len(view) - back if at is None else min(at, len(view) - back)
            break
    return at


def _above(layer, at):
    """The byte of ``layer``'s view read from byte ``at`` of the layer below:
    the first of what the escape (or skipped run) holding it stands for."""
    import bisect

    pieces = layer.pieces()[0]
    i = bisect.bisect_right([p[2] for p in pieces], at) - 1
    if i < 0:
        return at
    view_start, view_end, start, end = pieces[i]
    return view_start if at < end else at - end + view_end


def _cut(data, layers, looses, spans, longest):
    """Where a stream may cut ``data``: the text after the cut decodes alone as
    it does here, and holds every place where a match that the next write may
    complete can begin (within the last ``longest`` - 1 bytes of a loose view
    before what may still change); the cut is neither inside a span nor
    inside a character."""
    cut = len(data)
    unsettled = None  # in the current layer's view
    for k, (layer, loose) in enumerate(zip(layers, looses)):
        if unsettled is not None:
            unsettled = _above(layer, unsettled)
        own = _unsettled(layer.view)
        if own is not None and (unsettled is None or own < unsettled):
            unsettled = own
        view = loose.view
        settled = len(view) if unsettled is None else _above(loose, unsettled)
        w = max(settled - (longest - 1), view.rfind(_BREAK, 0, settled) + 1)
        if w < len(view):
            at = _below(loose, w)[0]
            cut = min(cut, _in_text(layers, k, at, at + 1)[0])
        if unsettled is not None:
            cut = min(cut, _in_text(layers, k, unsettled, unsettled + 1)[0])
    for start, end in spans:
        if start < cut < end:
            cut = start
    while _is_continuation(data, cut):
        cut -= 1
    return cut


class _MaskingStream:
    """A text stream that masks the process's secrets in what it writes. A
    secret may come in two writes: the end of a write that could still begin
    one, or hold an escape sequence the next write may complete, waits for
    the next write or a flush (``_cut``)."""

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
        layers, looses = _views(data)
        spans = _spans(data, layers, looses, forms)
        cut = _cut(data, layers, looses, spans, len(forms[0][0]))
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
