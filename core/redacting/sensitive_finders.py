"""Finders of sensitive text in a case's blocks, for the redaction scan and
the residual check of a redacted export.

``find_sensitive(text)`` answers ``[(start, end, category, text)]`` in text
order, one finding per span (earlier finders claim first). The finders read
the text's normalised view (``core.basics.text_view``: full-width forms as
ASCII, invisible characters and combining marks left out), and a finding is
the text as written, from its first character to its last, with what is
invisible inside it:

- case numbers: "（2023）京0105民初1234号", "(2022)最高法民终12号";
- identity numbers: 18 characters whose last is the ISO 7064 MOD 11-2 check
  character of the first 17 digits, whole or in the groups of their fields
  ("110101 19900307 1233", "110 101 1990 0307 1233");
- card numbers: 13 to 19 digits, whole or in groups of four, that pass the
  Luhn check;
- phone numbers: mainland mobiles (1[3-9] and 9 digits, "+86" allowed),
  whole or as 3-4-4, and landlines written with an area code apart
  ("010-12345678", "0755 8888 6666");
- e-mail addresses and account names after a label ("微信号：zhang_san",
  "QQ: 12345"); a bank account number after "账号" / "账户" (digits, whole
  or in groups);
- organisations and authorities: a Han run ending in a known ending
  ("有限公司", "银行", "人民法院", "公安局" …) cut after the last
  connecting word or role label before it ("原告向北京市朝阳区人民法院"
  gives "北京市朝阳区人民法院"), and Latin firm names ("Acme Trading Ltd").

Digit groups may be split by what ``core.basics.text_view.digit_gap``
allows: up to three spaces of any width, hyphens, dashes or full stops.

``classify_name(name)`` puts a party's name into "authority", "org" or
"person" by its ending.
"""

import re

from core.basics import text_view

ORG_ENDINGS = ("股份有限公司", "有限责任公司", "有限公司", "分公司", "公司", "集团", "银行", "分行", "支行", "律师事务所",
               "事务所",
               "合作社", "合伙企业", "研究院", "医院", "学校", "大学", "协会", "基金会", "工作室", "商行", "酒店")
AUTHORITY_ENDINGS = ("人民法院", "法院", "人民检察院", "检察院", "公安分局", "公安局", "派出所", "仲裁委员会",
                     "人民政府", "司法局", "税务局", "监督管理局", "管理局", "看守所", "监狱", "海关")
LATIN_ORG_ENDINGS = r"(?:Co\.,?\s*Ltd\.?|Ltd\.?|Limited|Inc\.?|LLC|LLP|PLC|GmbH|Corp\.?|Corporation|Company)"
ENDINGS = sorted(ORG_ENDINGS + AUTHORITY_ENDINGS, key=len, reverse=True)
MAX_NAME = 40
EXTEND_WITHIN = 12
# Words after which a name begins; the longest first.
CUT_WORDS = sorted(("原告", "被告", "上诉人", "被上诉人", "申请人", "被申请人", "第三人", "甲方", "乙方", "委托",
                    "与", "和", "及", "诉", "向", "对", "被", "经", "由", "在", "为", "系", "是", "于", "的", "至",
                    "将", "同", "给"), key=len, reverse=True)
# Generic references that are no name ("一审法院", "该公司").
GENERIC_HEADS = ("一审", "二审", "原审", "再审", "本", "该", "贵", "各", "上述", "涉案", "其", "我", "你", "他",
                 "对方", "某", "前述", "其他", "相关", "所在")

# Between digit groups: optional (_GAP) or required (_APART).
_SEPARATOR = text_view.digit_separators()
_GAP = text_view.digit_gap()
_APART = "%s{1,%d}" % (_SEPARATOR, text_view.DIGIT_GAP_CHARS)

CASE_NUMBER = re.compile(r"[（(]\s*(?:19|20)\d{2}\s*[）)]\s*[\u4e00-\u9fff]{1,8}\d{0,6}[\u4e00-\u9fff]{0,6}\d{1,6}\s*号")
# Address code (3 + 3), year, month and day, sequence and check character.
ID18 = re.compile(rf"(?<![0-9A-Za-z])\d{{3}}{_GAP}\d{{3}}{_GAP}\d{{4}}{_GAP}\d{{4}}{_GAP}\d{{3}}[\dXx](?![0-9A-Za-z])")
CARD = re.compile(rf"(?<![0-9])\d{{4}}(?:{_GAP}\d{{4}}){{2,3}}(?:{_GAP}\d{{1,3}})?(?![0-9])")
MOBILE = re.compile(rf"(?<![0-9+])(?:\+?86{_GAP})?1[3-9]\d(?:{_GAP}\d{{4}}){{2}}(?![0-9])")
LANDLINE = re.compile(rf"(?<![0-9])0\d{{2,3}}{_APART}\d{{3,4}}{_GAP}\d{{4}}(?![0-9])")
BANK_ACCOUNT = re.compile(rf"(?:账号|帐号|账户)\s*[:：]\s*(\d{{3,}}(?:{_APART}\d{{3,}})+)(?![0-9A-Za-z_])")
EMAIL = re.compile(r"(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}")
HANDLE = re.compile(r"(?:微信号|微信|QQ号|QQ|支付宝账号|支付宝|抖音号|淘宝账号|用户名|账号|帐号|账户|WeChat ID|WeChat|"
                    r"Telegram|[Uu]sername)\s*(?:ID)?\s*[:：]\s*([A-Za-z0-9][A-Za-z0-9_.\-]{2,39})(?![A-Za-z0-9_.\-])")
HAN_RUN = re.compile(r"[\u4e00-\u9fff（）()]+")
LATIN_ORG = re.compile(r"(?<![A-Za-z0-9])(?:[A-Z][A-Za-z0-9&'.-]*\s+){1,6}" + LATIN_ORG_ENDINGS + r"(?![A-Za-z0-9])")

ID_WEIGHTS = (7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2)
ID_CHECK = "10X98765432"


def _bare(text):
    """A number without the separators between its groups."""
    return re.sub(_SEPARATOR, "", text)


def valid_id18(text):
    text = _bare(text)
    digits = text[:17]
    if len(text) != 18 or not digits.isdigit():
        return False
    return ID_CHECK[sum(int(d) * w for d, w in zip(digits, ID_WEIGHTS)) % 11] == text[17].upper()


def luhn_ok(digits):
    total = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2:
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return total % 10 == 0


def _card(m):
    digits = _bare(m.group(0))
    return 13 <= len(digits) <= 19 and luhn_ok(digits)


def _handle_category(m):
    value, label = m.group(1), m.group(0)
    if value.isdigit() and len(value) >= 8 and re.match(r"(?:账号|帐号|账户)", label):
        return "bank_account"
    return "account_id"


def _ending_at(run, i):
    return next((e for e in ENDINGS if run.startswith(e, i)), None)


def _extend(run, j):
    """The end of a name whose ending ends at `j`: a further ending within
    the next few characters, with no connecting word between, belongs to
    the same name ("中国银行" + "股份有限公司")."""
    while True:
        for k in range(j, min(len(run), j + EXTEND_WITHIN)):
            if any(run.startswith(w, k) for w in CUT_WORDS):
                return j
            ending = _ending_at(run, k)
            if ending:
                j = k + len(ending)
                break
        else:
            return j


def _cut_name(raw):
    """The name at the end of `raw`, which ends in an org or authority
    ending: what follows the last connecting word or role label before the
    ending. None when that is a generic reference ("该公司", "一审法院") or
    leaves fewer than two characters before the ending."""
    ending = max((e for e in ENDINGS if raw.endswith(e)), key=len)
    cut = 0
    for word in CUT_WORDS:
        at = raw.rfind(word, 0, len(raw) - len(ending))
        if at >= 0:
            cut = max(cut, at + len(word))
    name = raw[cut:].lstrip("（）()")
    if len(name) - len(ending) < 2 or name.startswith(GENERIC_HEADS):
        return None
    return name


def _org_findings(text):
    out = []
    for run in HAN_RUN.finditer(text):
        s = run.group(0)
        begin = i = 0
        while i < len(s):
            ending = _ending_at(s, i)
            if ending is None:
                i += 1
                continue
            j = _extend(s, i + len(ending))
            name = _cut_name(s[max(begin, j - MAX_NAME):j])
            if name:
                out.append((run.start() + j - len(name), run.start() + j, classify_name(name)))
            begin = i = j
    for m in LATIN_ORG.finditer(text):
        out.append((m.start(), m.end(), "org"))
    return out


def classify_name(name):
    """"authority", "org" or "person" by the name's ending."""
    name = name.strip()
    if name.endswith(AUTHORITY_ENDINGS):
        return "authority"
    if name.endswith(ORG_ENDINGS) or re.search(LATIN_ORG_ENDINGS + r"$", name):
        return "org"
    return "person"


def _number_findings(text):
    candidates = []
    candidates += [(m.start(), m.end(), "case_number") for m in CASE_NUMBER.finditer(text)]
    candidates += [(m.start(), m.end(), "id_number") for m in ID18.finditer(text) if valid_id18(m.group(0))]
    candidates += [(m.start(), m.end(), "bank_account") for m in CARD.finditer(text) if _card(m)]
    candidates += [(m.start(), m.end(), "phone") for m in MOBILE.finditer(text)]
    candidates += [(m.start(), m.end(), "phone") for m in LANDLINE.finditer(text)]
    candidates += [(m.start(), m.end(), "account_id") for m in EMAIL.finditer(text)]
    candidates += [(m.start(1), m.end(1), "bank_account") for m in BANK_ACCOUNT.finditer(text)
                   if len(_bare(m.group(1))) >= 8]
    candidates += [(m.start(1), m.end(1), _handle_category(m)) for m in HANDLE.finditer(text)]
    return candidates


def _find(text, finders):
    """The finders run on the text's view (full-width forms as ASCII,
    invisible characters left out); each finding is the span of the text as
    written that it came from."""
    view = text_view.View(text, case=False)
    out = []
    for start, end, category in _claim([c for finder in finders for c in finder(view.text)]):
        start, end = view.span(start, end)
        out.append((start, end, category, text[start:end]))
    return out


def find_numbers(text):
    """The findings of the number finders (case, identity, card and phone
    numbers, e-mail and account names)."""
    return _find(text, (_number_findings,))


def find_sensitive(text):
    """Every finding in the text, in text order."""
    return _find(text, (_number_findings, _org_findings))


def _claim(candidates):
    """Keeps the first of overlapping findings, in the order given."""
    taken, out = [], []
    for start, end, category in candidates:
        if any(start < e and s < end for s, e in taken):
            continue
        taken.append((start, end))
        out.append((start, end, category))
    return sorted(out)
