"""The one normalised view that text is matched on: the redaction's terms,
the scan's finders and the residual check of an export.

Each character is read in its NFKC form (full-width letters and digits
become ASCII), Latin letters in lower case when ``case`` is asked, and what
shows nothing is left out: every character of category Cf or with the
Default_Ignorable_Code_Point property (``core.basics.ignorable_chars``, made
by the build from Unicode's data), before and after NFKC (U+3164 becomes
U+1160), and every combining mark (Mn, Me). A character is read together
with the marks that follow it, so NFKC composes them ("e" and U+0301 are
"é") and a span of the view covers them. ``View.span`` maps a span of the
view back to the text as written, so what is replaced covers the invisible
characters inside it.
"""

import bisect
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


class _Joins(dict):
    """Code point -> whether the character is read with the one before it
    (a combining mark), filled as met."""

    def __missing__(self, cp):
        ch = chr(cp)
        self[cp] = unicodedata.category(ch) in ("Mn", "Me", "Mc") or unicodedata.combining(ch) != 0
        return self[cp]


def _fold_piece(piece, case):
    """The view of a character and the marks that follow it."""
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
                start -= 1  # the character these marks belong to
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
        """The views of the characters in original[i:end], each read with
        the marks that follow it."""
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
