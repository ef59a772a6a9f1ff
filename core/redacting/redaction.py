"""The case's reversible redaction dictionary: matching, minting, restoring.

One place for the three, shared by the redaction sub-commands and the MCP
server.

- A rule (``Rule``) maps an original text, with optional aliases, to a token
  unique within its case: "[" label "_" four characters "]", the label chosen
  by the category and the language of the original (``mint_token``).
- Redaction (``Redactor``, ``redact``) replaces the originals and aliases of
  the enabled rules in one pass over the text: one alternation, longest text
  first. Texts are compared by ``Matcher`` on the normalised view of
  ``core.basics.text_view`` (NFKC forms, Latin letters in either case,
  invisible characters and combining marks ignored, numbers of 7 or more
  digits however their groups are split), the one comparison of the scan,
  the export, its residual check and the MCP server.
- Restoring (``Restorer``) replaces every token of the case, enabled or not,
  by its rule's original text in one pass. An alias was replaced by its
  rule's token, so it comes back as the rule's original. Forms a model or a
  typist may have made of a token (full-width or 【】 brackets, blanks inside,
  a lower-case suffix, lost brackets) are restored only when they name
  exactly one token of the case; bracketed token-shaped text that names none
  is left as it is and reported as unresolved.
"""

import collections
import dataclasses
import functools
import json
import re
import unicodedata
import uuid

from core.basics import text_view

CATEGORIES = ("person", "org", "authority", "id_number", "phone", "bank_account", "case_number", "address",
              "account_id", "custom")

# category -> (English, Japanese, Chinese) label
LABELS = {
    "person": ("PERSON", "人物", "人物"),
    "org": ("ORG", "法人", "单位"),
    "authority": ("AUTHORITY", "機関", "机关"),
    "id_number": ("ID", "番号", "证件号"),
    "phone": ("PHONE", "電話", "电话"),
    "bank_account": ("ACCOUNT", "口座", "银行账号"),
    "case_number": ("CASE_NO", "事件番号", "案号"),
    "address": ("ADDRESS", "住所", "地址"),
    "account_id": ("HANDLE", "ID", "账号"),
    "custom": ("REDACTED", "機密", "敏感词"),
}
SUFFIX_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
MINT_ATTEMPTS = 200

@dataclasses.dataclass
class Rule:
    token: str
    original_text: str
    aliases: list = dataclasses.field(default_factory=list)
    category: str = "custom"
    enabled: bool = True
    id: str = ""
    source: str = "auto"
    hit_count: int = 0

    def texts(self):
        """The original and the aliases, trimmed, blanks dropped, each once."""
        out = []
        for t in [self.original_text, *self.aliases]:
            t = t.strip() if isinstance(t, str) else ""
            if t and t not in out:
                out.append(t)
        return out


def _as_rule(rule):
    if isinstance(rule, Rule):
        return rule
    return Rule(token=rule["token"], original_text=rule["original_text"], aliases=list(rule.get("aliases") or []),
                category=rule.get("category", "custom"), enabled=bool(rule.get("enabled", True)),
                id=rule.get("id", ""), source=rule.get("source", "auto"), hit_count=rule.get("hit_count", 0))


def parse_aliases(text):
    """aliases_json read as a list of strings; anything else is no alias."""
    try:
        value = json.loads(text) if isinstance(text, str) else None
    except ValueError:
        return []
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return value
    return []


def require_case(conn, case_id):
    """Raises LookupError when the case does not exist."""
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise LookupError(f"案件不存在: {case_id}")


def load_rules(conn, case_id):
    """Every rule of the case, oldest first (the older rule wins a text two
    rules hold)."""
    rows = conn.execute(
        "SELECT id, category, original_text, aliases_json, token, enabled, source, hit_count "
        "FROM case_redaction_entries WHERE case_id = ? ORDER BY created_at, id", (case_id,)).fetchall()
    return [Rule(id=r[0], category=r[1], original_text=r[2], aliases=parse_aliases(r[3]), token=r[4],
                 enabled=r[5] == 1, source=r[6], hit_count=r[7] or 0) for r in rows]


# ---- minting ----

def token_language(text):
    """"ja" when kana occur, "en" when Latin letters occur and no Han
    character does, else "zh"."""
    if any("\u3040" <= ch <= "\u30ff" for ch in text):
        return "ja"
    han = any("\u3400" <= ch <= "\u4dbf" or "\u4e00" <= ch <= "\u9fff" for ch in text)
    if not han and any(ch.isascii() and ch.isalpha() for ch in text):
        return "en"
    return "zh"


def token_label(category, original):
    labels = LABELS.get(category, LABELS["custom"])
    return labels[{"en": 0, "ja": 1, "zh": 2}[token_language(original)]]


def mint_token(taken, category, original):
    """A token for a new rule that is not in `taken` (the case's tokens).
    Raises RuntimeError after 200 taken draws."""
    label = token_label(category, original.strip())
    for _ in range(MINT_ATTEMPTS):
        b = uuid.uuid4().bytes
        token = "[" + label + "_" + "".join(SUFFIX_ALPHABET[b[i] & 31] for i in range(4)) + "]"
        if token not in taken:
            return token
    raise RuntimeError("无法生成唯一脱敏代号")


# ---- matching ----
#
# Texts are compared on the normalised view of ``core.basics.text_view``
# (NFKC forms, Latin letters in lower case, invisible characters and
# combining marks left out). A match in the view maps back to the characters
# it came from, so what is replaced includes the invisible characters and
# marks inside it. An edge of a text that is a Latin letter matches only
# where no Latin letter touches it ("Ann" is not replaced inside "Annual",
# "Smith" is inside "Smith_2024"), an edge that is a digit only where no
# digit does; Chinese and Japanese edges match anywhere. A number of 7 or
# more digits (identity, card, account and phone numbers) matches however
# its groups are split ("110101 19900307 1233", "138-1234-5678"), and what
# is replaced covers the separators; shorter numbers, amounts and dates
# match as written.

LONG_NUMBER_DIGITS = 7
_LONG_RUN = re.compile("[0-9]{%d,}" % LONG_NUMBER_DIGITS)


@functools.cache
def _digit_run():
    return re.compile("[0-9](?:%s[0-9])*" % text_view.digit_gap())


def _compact_number(m):
    digits = re.sub("[^0-9]", "", m.group(0))
    return digits if len(digits) >= LONG_NUMBER_DIGITS else m.group(0)


def _compact_numbers(view_text):
    """The view text with the separators inside each long number left out
    (as the matching allows them: a match's text gives its term's key)."""
    return _digit_run().sub(_compact_number, view_text) if any(ch.isdigit() for ch in view_text) else view_text


def _view_key(view_text, blanks):
    return _compact_numbers("".join(view_text.split()) if blanks else view_text)


def match_key(text, blanks=False):
    """The view a text is compared by; with ``blanks`` without its white
    space."""
    return _view_key(text_view.fold(text.strip()), blanks)


def _key_pattern(key, blanks):
    glue = "\\s*" if blanks else ""
    digit_glue = "[\\s%s]*" % text_view.digit_separators()[1:-1] if blanks else text_view.digit_gap()
    long_digits = [False] * len(key)
    for m in _LONG_RUN.finditer(key):
        long_digits[m.start():m.end()] = [True] * (m.end() - m.start())
    body = re.escape(key[0])
    for i in range(1, len(key)):
        body += (digit_glue if long_digits[i - 1] and long_digits[i] else glue) + re.escape(key[i])
    for edge, look in ((key[0], "(?<![{}])"), (key[-1], "(?![{}])")):
        latin, digit = text_view.LATIN_RE.match(edge), edge.isascii() and edge.isdigit()
        touching = text_view.LATIN if latin else "0-9" if digit else None
        if touching:
            body = look.format(touching) + body if look.startswith("(?<") else body + look.format(touching)
    return body


class Matcher:
    """Finds any of ``texts`` in a text by the comparison above; with
    ``blanks`` white space may also stand between their characters (the
    residual check)."""

    def __init__(self, texts, blanks=False):
        self.blanks = blanks
        self.keys = {k for k in (match_key(t, blanks) for t in texts if isinstance(t, str)) if k}
        keys = sorted(self.keys, key=lambda k: (-len(k), k))
        self.pattern = re.compile("|".join(_key_pattern(k, blanks) for k in keys)) if keys else None

    def spans(self, text):
        """[(start, end, key)] of the matches in ``text``, in order."""
        if self.pattern is None or not text:
            return []
        view = text_view.View(text)
        out = []
        for m in self.pattern.finditer(view.text):
            key = m.group(0)
            if key not in self.keys:  # written with blanks or separators
                key = _view_key(key, self.blanks)
            out.append((*view.span(*m.span()), key))
        return out

    def search(self, text):
        return bool(self.spans(text))


class Redactor:
    """Replaces the texts of the given rules by their tokens (one pass,
    longest text first, so "张三丰" wins over "张三" and a token written into
    the text is never matched again). Disabled rules are left out unless
    `include_disabled` (the scan counts their hits)."""

    def __init__(self, rules, include_disabled=False):
        self.token_of = {}
        for rule in map(_as_rule, rules):
            if rule.enabled or include_disabled:
                for text in rule.texts():
                    self.token_of.setdefault(match_key(text), rule.token)
        self.matcher = Matcher(self.token_of)

    def redact(self, text):
        """(redacted text, Counter of token -> replacements)."""
        used = collections.Counter()
        pieces, at = [], 0
        for start, end, key in self.matcher.spans(text):
            token = self.token_of[key]
            used[token] += 1
            pieces += [text[at:start], token]
            at = end
        if not pieces:
            return text, used
        pieces.append(text[at:])
        return "".join(pieces), used


def redact(rules, text):
    """`text` with the enabled rules' originals and aliases replaced by their
    tokens in one pass. `rules` are ``Rule`` objects or mappings with
    ``token``, ``original_text`` and optionally ``aliases`` and ``enabled``."""
    return Redactor(rules).redact(text)[0]


# ---- restoring ----

# What glues a Latin label to the word before it.
_WORD_CHAR = "A-Za-z0-9_"

_BLANKS = "[ \\t\\u3000]*"
_ALNUM = "0-9A-Za-z\uff10-\uff19\uff21-\uff3a\uff41-\uff5a"
_OPEN = "[\\[\uff3b\u3010]"
_CLOSE = "[\\]\uff3d\u3011]"


def _flexible(label):
    """A label as it may be written: blanks between characters, Latin letters
    in either case and full width."""
    parts = []
    for ch in label:
        if ch.isascii() and ch.isalpha():
            parts.append("[" + "".join({ch.upper(), ch.lower(), chr(ord(ch.upper()) + 0xFEE0),
                                        chr(ord(ch.lower()) + 0xFEE0)}) + "]")
        elif ch == "_":
            parts.append("[_\uff3f]")
        else:
            parts.append(re.escape(ch))
    return _BLANKS.join(parts)


def _label_alternation(latin):
    labels = sorted({label for labels in LABELS.values() for label in labels if label.isascii() == latin},
                    key=lambda t: (-len(t), t))
    return "(?:" + "|".join(_flexible(label) for label in labels) + ")"


# A bracket, or a Latin label not glued to a word before it, or a CJK label.
_TOKEN_SHAPE = (
    f"(?:(?P<open>{_OPEN}){_BLANKS}(?:{_label_alternation(True)}|{_label_alternation(False)})"
    f"|(?<![{_WORD_CHAR}]){_label_alternation(True)}|{_label_alternation(False)})"
    f"{_BLANKS}[_\uff3f]{_BLANKS}[{_ALNUM}](?:{_BLANKS}[{_ALNUM}]){{3}}(?![{_ALNUM}_])"
    f"(?:{_BLANKS}(?P<close>{_CLOSE}))?"
)


def token_key(text):
    """What a written form of a token is compared by."""
    folded = "".join(unicodedata.normalize("NFKC", text).split())
    return folded.strip("[]【】").upper()


@dataclasses.dataclass
class Restored:
    text: str
    exact: int = 0
    fuzzy: int = 0
    tokens: set = dataclasses.field(default_factory=set)
    unresolved: list = dataclasses.field(default_factory=list)


class Restorer:
    """Puts back the originals of every rule of a case (enabled or not)."""

    def __init__(self, rules):
        self.original_of = {}
        keyed = collections.defaultdict(set)
        for rule in map(_as_rule, rules):
            if rule.token and rule.token not in self.original_of:
                self.original_of[rule.token] = rule.original_text
                keyed[token_key(rule.token)].add(rule.token)
        self.by_key = {k: next(iter(v)) for k, v in keyed.items() if len(v) == 1}
        tokens = sorted(self.original_of, key=lambda t: (-len(t), t))
        exact = "|".join(re.escape(t) for t in tokens)
        self.pattern = re.compile((f"(?P<exact>{exact})|" if exact else "") + f"(?P<shape>{_TOKEN_SHAPE})")

    def spans(self, text, outcome):
        """[(start, end, replacement)] in text order, counting into `outcome`."""
        out = []
        for m in self.pattern.finditer(text):
            token = m.group("exact") if self.original_of else None
            if token:
                outcome.exact += 1
            else:
                token = self.by_key.get(token_key(m.group(0)))
                if token is None:
                    shown = m.group(0).strip()
                    if (m.group("open") or m.group("close")) and shown not in outcome.unresolved:
                        outcome.unresolved.append(shown)
                    continue
                outcome.fuzzy += 1
            outcome.tokens.add(token)
            out.append((m.start(), m.end(), self.original_of[token]))
        return out

    def restore(self, text, outcome=None, escape=None):
        """The restored text; counts go into `outcome` (a new ``Restored``
        when none is given), whose ``text`` is set too. `escape` turns an
        original into what the text's format needs (JSON string content)."""
        outcome = outcome if outcome is not None else Restored(text="")
        pieces, at = [], 0
        for start, end, original in self.spans(text, outcome):
            pieces.append(text[at:start])
            pieces.append(escape(original) if escape else original)
            at = end
        pieces.append(text[at:])
        outcome.text = "".join(pieces)
        return outcome.text
