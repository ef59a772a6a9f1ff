"""JSON for engine steps that start often: the ``json`` module's own C
scanner and encoder, without ``json`` itself.

Importing ``json`` imports ``re`` (for a handful of patterns the C
accelerator does not need), which costs an engine start almost half of what
starting Python costs. ``loads``, ``load`` and compact ``dumps`` give the
same values and text as ``json``, indented output too; interpreters without
the accelerator fall back to ``json``.
"""

try:
    import _json
except ImportError:  # another Python: the module does it all
    _json = None

_WHITESPACE = " \t\n\r"
_CONSTANTS = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}


class _DecodeContext:
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = staticmethod(_CONSTANTS.__getitem__)


_scanner = _json.make_scanner(_DecodeContext()) if _json else None


def _skip(text, i):
    while i < len(text) and text[i] in _WHITESPACE:
        i += 1
    return i


def loads(text):
    """The value of a JSON text; on anything else the error ``json`` itself
    raises (a ValueError)."""
    if _scanner is None:
        import json

        return json.loads(text)
    if isinstance(text, (bytes, bytearray)):
        text = text.decode("utf-8")
    try:
        value, end = _scanner(text, _skip(text, 0))
    except StopIteration:
        end = -1
    if end < 0 or _skip(text, end) != len(text):
        import json

        return json.loads(text)
    return value


def load(file):
    return loads(file.read())


def _unserializable(value):
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _encoder(ensure_ascii, sort_keys):
    quote = _json.encode_basestring_ascii if ensure_ascii else _json.encode_basestring
    encode = _json.make_encoder({}, _unserializable, quote, None, ": ", ", ", sort_keys, False, True)
    return lambda value: "".join(encode(value, 0))


def _indented(value, encode, indent, level, sort_keys):
    """``value`` as ``json.dumps(indent=...)`` writes it (separators "," and
    ": "); scalars and keys through the compact encoder."""
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = sorted(value.items()) if sort_keys else value.items()
        parts = []
        for key, item in items:
            if not isinstance(key, (str, int, float, bool, type(None))):
                raise TypeError(f"keys must be str, int, float, bool or None, not {type(key).__name__}")
            key = encode(key if isinstance(key, str) else encode(key))
            parts.append(key + ": " + _indented(item, encode, indent, level + 1, sort_keys))
    elif isinstance(value, (list, tuple)):
        if not value:
            return "[]"
        parts = [_indented(item, encode, indent, level + 1, sort_keys) for item in value]
    else:
        return encode(value)
    inner = "\n" + indent * (level + 1)
    bracket = "{}" if isinstance(value, dict) else "[]"
    return bracket[0] + inner + ("," + inner).join(parts) + "\n" + indent * level + bracket[1]


def dumps(value, ensure_ascii=True, indent=None, sort_keys=False):
    """JSON text of ``value``: compact (", " and ": ") or, with ``indent``
    (a number of spaces), as ``json`` indents it."""
    if _json is None or (indent is not None and not isinstance(indent, int)):
        import json

        return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, sort_keys=sort_keys)
    encode = _encoder(ensure_ascii, sort_keys)
    if indent is None:
        return encode(value)
    return _indented(value, encode, " " * indent, 0, sort_keys)
