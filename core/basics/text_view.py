"""The one normalised view that text is matched on: the redaction's terms,
the scan's finders and the residual check of an export.

A text is read as runs that normalisation joins: a character with every
character after it that NFKC may compose with it or that shows nothing.
Each run is read without what shows nothing (every character of category
Cf or with the Default_Ignorable_Code_Point property,
``core.basics.ignorable_chars``, made by the build from Unicode's data),
then in its NFKC form (full-width letters and digits become ASCII, "ﾊﾞ" and
"ハ" with U+3099 become "バ", conjoining jamo become their syllable), Latin
letters in lower case when ``case`` is asked, and last without combining
marks (Mn, Me) and what NFKC made that shows nothing. Marks go only after
NFKC, which needs U+3099 to make "バ". So a text and any equivalent
spelling of it have one view, and a span of the view covers whole runs.
``View.span`` maps a span of the view back to the text as written, so what
is replaced covers the invisible characters inside it.

``digit_separators()`` and ``digit_gap()`` are what people write between
the groups of a long number ("138 1234 5678", "110101-19900307-1233"), as
the view holds it.
"""

import bisect
import functools
import re
import unicodedata

from core.basics.ignorable_chars import RANGES

LATIN = "A-Za-z\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u024f\u1e00-\u1eff"
LATIN_RE = re.compile(f"[{LATIN}]")
_FIRSTS = [first for first, _last in RANGES]


def is_ignorable(ch):
    """True for a character of category Cf or with the
    Default_Ignorable_Code_Point property."""
    cp = ord(ch)
    i = bisect.bisect_right(_FIRSTS, cp) - 1
    return (i >= 0 and cp <= RANGES[i][1]) or unicodedata.category(ch) == "Cf"


# Hangul syllable composition (Unicode 3.12): a medial vowel composes with
# the leading consonant before it, a final consonant with the syllable.
_HANGUL_V = range(0x1161, 0x1161 + 21)
_HANGUL_T = range(0x11A8, 0x11A7 + 28)


def _is_mark(ch):
    return unicodedata.category(ch) in ("Mn", "Me", "Mc") or unicodedata.combining(ch) != 0


def joins_previous(ch):
    """True when NFKC may compose the character with the one before it, or
    it shows nothing: its compatibility decomposition begins with a mark
    (U+FF9E is U+3099) or a Hangul medial vowel or final consonant (so do
    the compatibility and half-width jamo). Every character that is the
    second of a composition is a mark or such a jamo."""
    if is_ignorable(ch) or _is_mark(ch):
        return True
    first = unicodedata.normalize("NFKD", ch)[0]
    return _is_mark(first) or ord(first) in _HANGUL_V or ord(first) in _HANGUL_T


class _Joins(dict):
    """Code point -> ``joins_previous``, filled as met."""

    def __missing__(self, cp):
        self[cp] = joins_previous(chr(cp))
        return self[cp]


@functools.lru_cache(maxsize=4096)
def _fold_piece(piece, case):
    """The view of one run (runs repeat: "ﾞ" follows most half-width kana)."""
    kept = unicodedata.normalize("NFKC", "".join(ch for ch in piece if not is_ignorable(ch)))
    if case:
        kept = "".join(ch.lower() if LATIN_RE.match(ch) else ch for ch in kept)
    return "".join(ch for ch in kept if not is_ignorable(ch) and unicodedata.category(ch) not in ("Mn", "Me"))


class _Fold(dict):
    """Code point -> its view when read alone, filled as met (str.translate)."""

    def __init__(self, case):
        super().__init__()
        self.case = case

    def __missing__(self, cp):
        self[cp] = _fold_piece(chr(cp), self.case)
        return self[cp]


class _Kinds(dict):
    """Code point -> "." when the character's view is one character of its
    own (positions then map one to one), else "x"."""

    def __init__(self, fold):
        super().__init__()
        self.fold = fold

    def __missing__(self, cp):
        self[cp] = "." if len(self.fold[cp]) == 1 and not _JOINS[cp] else "x"
        return self[cp]


_JOINS = _Joins()
_TABLES = {case: (fold, _Kinds(fold)) for case, fold in ((True, _Fold(True)), (False, _Fold(False)))}
_IRREGULAR_RUN = re.compile("x+")


class View:
    """The view of a text (``text``) with its way back to the original."""

    __slots__ = ("text", "_starts", "_ends")

    def __init__(self, original, case=True):
        fold, kinds = _TABLES[case]
        marks = original.translate(kinds)
        if "x" not in marks:
            self.text, self._starts, self._ends = original.translate(fold), None, None
            return
        self._starts, self._ends = [], []
        out, at = [], 0
        for run in _IRREGULAR_RUN.finditer(marks):
            start, end = run.span()
            if start > at and _JOINS[ord(original[start])]:
                start -= 1  # the character this run begins with
            out.append(original[at:start].translate(fold))
            self._starts.extend(range(at, start))
            self._ends.extend(range(at + 1, start + 1))
            out += self._clusters(original, start, end, case)
            at = end
        out.append(original[at:].translate(fold))
        self._starts.extend(range(at, len(original)))
        self._ends.extend(range(at + 1, len(original) + 1))
        self.text = "".join(out)

    def _clusters(self, original, i, end, case):
        """The views of the runs in original[i:end]."""
        fold = _TABLES[case][0]
        out = []
        while i < end:
            j = i + 1
            while j < end and _JOINS[ord(original[j])]:
                j += 1
            piece = fold[ord(original[i])] if j == i + 1 else _fold_piece(original[i:j], case)
            out.append(piece)
            self._starts.extend([i] * len(piece))
            self._ends.extend([j] * len(piece))
            i = j
        return out

    def span(self, start, end):
        """The span of the original that ``text[start:end]`` (not empty) came from."""
        if self._starts is None:
            return start, end
        return self._starts[start], self._ends[end - 1]


def fold(text, case=True):
    """The view of a text."""
    return View(text, case).text


# Separator characters between two digit groups, at most ("138 - 1234").
DIGIT_GAP_CHARS = 3


@functools.cache
def digit_separators():
    """A pattern class of the characters people write between the groups of
    a long number, as the view holds them: spaces of any width (Zs), hyphens
    and dashes (Pd), the minus sign and the full stop (NFKC has made U+3000
    a space, U+FF0D a hyphen, U+FF0E a full stop). Planes 0 and 1 hold
    every space and dash."""
    chars = {chr(cp) for cp in range(0x20000) if unicodedata.category(chr(cp)) in ("Zs", "Pd")}
    chars = sorted(ch for ch in chars | {"\u2212", "."} if fold(ch, case=False) == ch)
    return "[" + "".join(re.escape(ch) for ch in chars) + "]"


def digit_gap():
    """A pattern of what may stand between two digit groups in the view."""
    return "%s{0,%d}" % (digit_separators(), DIGIT_GAP_CHARS)
