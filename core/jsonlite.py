"""JSON for engine steps that start often: the ``json`` module's own C
scanner and encoder, without ``json`` itself.

Importing ``json`` imports ``re`` (for a handful of patterns the C
accelerator does not need), which costs an engine start almost half of what
starting Python costs. ``loads``, ``load`` and compact ``dumps`` give the
same values and text as ``json``; indented output and interpreters without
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
    """The value of a JSON text; ValueError when it is not one value."""
    if _scanner is None:
        import json

        return json.loads(text)
    if isinstance(text, (bytes, bytearray)):
        text = text.decode("utf-8")
    try:
        value, end = _scanner(text, _skip(text, 0))
    except StopIteration as stop:
        raise ValueError(f"Expecting value: char {stop.value}") from None
    if _skip(text, end) != len(text):
        raise ValueError(f"Extra data: char {end}")
    return value


def load(file):
    return loads(file.read())


def _unserializable(value):
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def dumps(value, ensure_ascii=True, indent=None, sort_keys=False):
    """Compact JSON text of ``value`` (", " and ": " as ``json`` writes)."""
    if _json is None or indent is not None:
        import json

        return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, sort_keys=sort_keys)
    quote = _json.encode_basestring_ascii if ensure_ascii else _json.encode_basestring
    encode = _json.make_encoder({}, _unserializable, quote, None, ": ", ", ", sort_keys, False, True)
    return "".join(encode(value, 0))
