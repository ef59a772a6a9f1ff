"""The standard filing scheme: numbered folders 00 to 13 in Chinese,
English or Japanese (nine core folders with ``minimal``), the profiles a
case may be filed under, and the folder each document belongs in.

``folders(lang, minimal)`` lists {key, display}; ``place(doc)`` gives the
folder key of a document from its pinned folder, type and title.
"""

import re

# key, zh, en, ja, in the minimal scheme
FOLDERS = (
    ("00", "案卷目录", "Index", "目録", True),
    ("01", "委托材料", "Engagement", "委任資料", True),
    ("02", "起诉与答辩", "Pleadings", "訴状・答弁", True),
    ("03", "我方证据", "Our Evidence", "当方証拠", True),
    ("04", "对方证据", "Opposing Evidence", "相手方証拠", False),
    ("05", "法院文书", "Court Documents", "裁判所文書", True),
    ("06", "庭审材料", "Hearings", "期日資料", True),
    ("07", "代理意见", "Legal Opinions", "代理意見", True),
    ("08", "调查取证", "Investigation", "調査資料", False),
    ("09", "往来函件", "Correspondence", "往復文書", False),
    ("10", "财务票据", "Financial Records", "財務資料", False),
    ("11", "工作底稿", "Working Papers", "作業資料", True),
    ("12", "结案材料", "Closing", "終結資料", False),
    ("13", "其他材料", "Other", "その他", True),
)
LANGS = ("zh", "en", "ja")

PROFILES = (
    ("civil", {"zh": "民事诉讼", "en": "Civil litigation", "ja": "民事訴訟"}, "litigation"),
    ("arbitration", {"zh": "商事仲裁", "en": "Arbitration", "ja": "仲裁"}, "arbitration"),
    ("labor_arbitration", {"zh": "劳动仲裁", "en": "Labor arbitration", "ja": "労働仲裁"}, "arbitration"),
    ("criminal", {"zh": "刑事辩护", "en": "Criminal defence", "ja": "刑事弁護"}, "criminal"),
    ("administrative", {"zh": "行政诉讼", "en": "Administrative litigation", "ja": "行政訴訟"}, "litigation"),
    ("nonlit_general", {"zh": "非诉业务", "en": "Non-litigation", "ja": "非訟業務"}, "nonlit"),
)
SIDES = {"arbitration": ("claimant", "respondent", "na"), "criminal": ("defender", "victim_rep", "na"),
         "litigation": ("plaintiff", "defendant", "na"), "nonlit": ()}

# (folder key, words of the type or title), first match wins
RULES = (
    ("01", ("委托", "授权", "engagement", "power of attorney", "retainer")),
    ("05", ("判决", "裁定", "传票", "通知书", "法院", "仲裁委", "judgment", "summons", "ruling")),
    ("06", ("庭审", "笔录", "hearing", "transcript")),
    ("02", ("起诉状", "答辩", "申请书", "仲裁申请", "complaint", "defence", "pleading")),
    ("07", ("代理词", "意见", "opinion", "brief")),
    ("09", ("函", "律师函", "letter", "email", "correspondence")),
    ("10", ("发票", "收据", "转账", "流水", "invoice", "receipt", "bank")),
    ("08", ("调查", "取证", "investigation")),
    ("03", ("证据", "合同", "协议", "借条", "evidence", "contract", "agreement")),
)
_KEYS = {f[0] for f in FOLDERS}


def lang_of(lang):
    return lang if lang in LANGS else "zh"


def profile_of(profile):
    """(id, names, group) of the profile; civil for an unknown one."""
    for p in PROFILES:
        if p[0] == profile:
            return p
    return PROFILES[0]


def folders(lang, minimal=False):
    col = 1 + LANGS.index(lang_of(lang))
    return [{"key": f[0], "display": f"{f[0]} {f[col]}"} for f in FOLDERS if f[4] or not minimal]


def folder_names(lang, minimal=False):
    """key -> folder name on disk."""
    return {f["key"]: f["display"] for f in folders(lang, minimal)}


def is_opposing(doc, side):
    """Whether another party than ours (``side``) submitted the document."""
    party = (doc.get("submitting_party") or "").strip().lower()
    return bool(party) and party not in ("our", "ours", "我方", side or "")


def place(doc, minimal=False, opposing=False):
    """The folder key of a document: its pinned key when it names a folder
    of the scheme, else the first rule its type or title matches, else 13."""
    pinned = (doc.get("pinned_folder_key") or "").strip()
    if pinned in _KEYS:
        key = pinned
    else:
        text = f"{doc.get('doc_type') or ''} {doc.get('doc_title') or ''}".lower()
        key = next((k for k, words in RULES if any(w in text for w in words)), "13")
        if key == "03" and opposing:
            key = "04"
    if minimal and key not in {f[0] for f in FOLDERS if f[4]}:
        key = "13"
    return key


NUMBERED = re.compile(r"^(\d{2})[\s._-]")


def foreign_folders(names, lang, minimal=False):
    """The numbered folder names that are not this scheme's (in any of its
    languages a scheme folder of another language counts as foreign)."""
    ours = set(folder_names(lang, False).values())
    return sorted(n for n in names if NUMBERED.match(n) and n not in ours)
