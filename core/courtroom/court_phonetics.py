"""Hot-word matching for the live worker: which of a case's hot-words a
transcribed utterance names, and the prompt that tells the speech service
what to listen for.

Text is compared after NFKC folding (full-width letters and digits become
ASCII), ASCII case folding and removal of white space and punctuation, so
"Ａ B-C" matches the hot-word "abc". Latin hot-words of five or more letters
also match a word at edit distance one (a single slip of the recogniser).
"""

import unicodedata

PROMPT_MAX_CHARS = 800


def fold(text):
    """Text reduced to the characters that carry its sound, in lower case."""
    text = unicodedata.normalize("NFKC", str(text or ""))
    out = []
    for ch in text:
        cat = unicodedata.category(ch)
        if cat[0] in ("L", "N"):
            out.append(ch.lower() if ch.isascii() else ch)
    return "".join(out)


def clean_hotwords(words):
    """Trimmed, non-empty hot-words, first occurrence kept, order kept."""
    seen = set()
    out = []
    for w in words or []:
        if not isinstance(w, str):
            continue
        w = w.strip()
        key = fold(w)
        if w and key and key not in seen:
            seen.add(key)
            out.append(w)
    return out


def _within_one_edit(a, b):
    if abs(len(a) - len(b)) > 1:
        return False
    if len(a) > len(b):
        a, b = b, a
    i = j = edits = 0
    while i < len(a) and j < len(b):
        if a[i] == b[j]:
            i += 1
            j += 1
            continue
        edits += 1
        if edits > 1:
            return False
        if len(a) == len(b):
            i += 1
        j += 1
    return edits + (len(b) - j) + (len(a) - i) <= 1


def _latin_words(text):
    words, cur = [], []
    for ch in unicodedata.normalize("NFKC", text):
        if ch.isascii() and ch.isalnum():
            cur.append(ch.lower())
        elif cur:
            words.append("".join(cur))
            cur = []
    if cur:
        words.append("".join(cur))
    return words


def find_hotword_hits(text, hotwords):
    """The hot-words (as given) that the text names, in hot-word order."""
    folded = fold(text)
    latin = None
    hits = []
    for word in clean_hotwords(hotwords):
        key = fold(word)
        if key in folded:
            hits.append(word)
            continue
        if key.isascii() and key.isalpha() and len(key) >= 5:
            if latin is None:
                latin = _latin_words(text)
            if any(_within_one_edit(key, w) for w in latin):
                hits.append(word)
    return hits


def build_prompt(hotwords):
    """The hot-words joined for the speech service's prompt, cut at whole
    words to PROMPT_MAX_CHARS characters; "" without hot-words."""
    out = []
    used = 0
    for w in clean_hotwords(hotwords):
        extra = len(w) + (1 if out else 0)
        if used + extra > PROMPT_MAX_CHARS:
            break
        out.append(w)
        used += extra
    return "，".join(out)
