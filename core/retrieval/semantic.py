"""The built-in local text embedder "local-legal-tfidf-256".

Hashed legal concepts, CJK character grams and ASCII words folded into 256
buckets and scaled to unit length; no model file, no network. The
application embeds search queries with its own copy of this function
(src/semantic/embedder.cpp) and compares them with the vectors stored here,
so both sides must agree to the last bit: the same lexicon, lower-casing
(Python's ``str.lower``), character classes, FNV-1a hash, weights, and the
same order of adding features (concepts in lexicon order; grams by first
occurrence, a CJK run's 2-grams before its 3-grams; words by first
occurrence). Each product and sum is one IEEE double operation, as Python
does them; no compensated summation (``sum``/``fsum`` are not used).

``embed_blob(text)`` gives the 1024-byte little-endian form that
``block_vectors.vector_blob`` stores; ``embed_blobs(texts)`` gives the same
bytes for many texts at once, with the keywords and character grams found,
counted, hashed and added by NumPy when it is installed.
"""

import math
import re
import struct
from collections import Counter
from itertools import chain
from operator import add

try:
    import numpy as _np
except ImportError:  # embed_blobs falls back to one text at a time
    _np = None

MODEL_ID = "local-legal-tfidf-256"
DIMENSIONS = 256

LEXICON = (
    ("c_penalty", (
        "违约金", "滞纳金", "逾期利息", "违约责任", "赔偿损失", "惩罚性赔偿", "日万分之", "罚息", "违约方", "承担违约", "違約金", "遅延損害金",
        "損害賠償", "債務不履行", "liquidated damages", "late fee",)),
    ("c_equity", (
        "股权转让", "股权回购", "增资扩股", "出资额", "认缴", "实缴", "股东会", "持股比例", "代持股", "隐名股东", "对赌", "投资协议",
        "株式譲渡", "株主総会", "出資", "share transfer", "shareholder",)),
    ("c_payment", (
        "银行回单", "转账", "汇款", "打款", "付款", "收款人", "付款人", "流水", "价款", "本金", "尾款", "定金", "预付款", "支付凭证",
        "振込", "送金", "支払", "代金", "領収書", "預金", "wire transfer", "remittance", "payment",)),
    ("c_loan", (
        "借款", "借条", "欠条", "借贷", "还款", "利息", "年利率", "lpr", "担保", "保证人", "连带责任", "抵押", "质押", "消費貸借",
        "借用書", "貸付金", "返済", "連帯保証", "抵当権", "loan", "guarantor", "interest",)),
    ("c_trade_secret", (
        "商业秘密", "技术秘密", "源代码", "代码", "客户名单", "保密协议", "竞业限制", "竞业禁止", "泄密", "披露", "非法获取", "窃取", "侵权",
        "営業秘密", "秘密保持", "競業避止", "不正競争", "trade secret", "nda", "confidential",)),
    ("c_labor", (
        "劳动合同", "入职", "离职", "辞职", "解雇", "辞退", "经济补偿", "工资", "薪酬", "社保", "公积金", "岗位", "职务", "任免",
        "労働契約", "解雇", "退職", "賃金", "残業代", "employment", "termination", "salary",)),
    ("c_contract", (
        "合同", "协议", "补充协议", "备忘录", "承诺书", "签订", "签署", "解除合同", "终止协议", "生效", "条款", "履行", "契約", "合意書",
        "覚書", "解除", "締結", "contract", "agreement", "breach",)),
    ("c_stamp", (
        "公章", "合同专用章", "财务专用章", "法定代表人", "骑缝章", "印章", "盖章", "签字", "捺印", "手印", "压字", "印鑑", "実印",
        "代表者印", "契印", "割印", "署名", "押印", "seal", "signature",)),
    ("c_forensic", (
        "司法鉴定", "鉴定意见", "公证书", "公证处", "保全网", "电子数据", "取证录像", "哈希", "sha256", "md5", "勘验", "检测报告",
        "鑑定", "公正証書", "公証役場", "電磁的記録", "forensic", "notary", "affidavit",)),
    ("c_litigation", (
        "起诉状", "答辩状", "判决书", "裁定书", "调解书", "传票", "应诉通知", "举证通知", "开庭", "立案", "管辖", "诉讼请求", "仲裁",
        "訴状", "答弁書", "準備書面", "判決", "決定", "和解", "既判力", "一事不再理", "控訴", "上告", "訴訟物", "請求の趣旨",
        "complaint", "judgment", "pleading", "res judicata",)),
    ("c_preserv", (
        "财产保全", "查封", "冻结", "扣押", "先予执行", "强制执行", "失信", "限高", "执行裁定", "仮差押", "仮処分", "差押", "強制執行",
        "保全", "injunction", "attachment", "garnishment",)),
    ("c_notice", (
        "律师函", "催告函", "通知书", "解除通知", "送达", "邮寄", "快递", "签收", "微信", "聊天记录", "电子邮件", "内容証明", "催告書",
        "通知書", "送達", "demand letter", "notice",)),
    ("c_corporate", (
        "营业执照", "统一社会信用代码", "工商变更", "章程", "董事会", "监事", "注册资本", "法定代表人", "合伙企业", "有限合伙", "商業登記",
        "履歴事項全部証明書", "定款", "取締役", "代表取締役", "株式会社", "articles of incorporation", "director",)),
    ("c_delivery", (
        "交付", "验收", "收货", "交货", "发货", "工程量", "结算", "竣工", "质量异议", "瑕疵", "对账单", "发票", "引渡し", "検収",
        "納品", "請求書", "契約不適合", "delivery", "acceptance", "invoice",)),
    ("c_criminal", (
        "讯问笔录", "询问笔录", "刑事", "立案决定", "拘留", "逮捕", "取保候审", "公安", "派出所", "检察院", "起诉书", "认罪认罚", "供述調書",
        "勾留", "起訴状", "検察官", "弁護人", "indictment", "interrogation",)),
    ("c_limitation", (
        "诉讼时效", "时效届满", "中断", "中止", "除斥期间", "起算日", "超过三年", "期限", "消滅時効", "時効援用", "除斥期間", "時効完成",
        "statute of limitations", "time-barred",)),
    ("c_tax_invoice", (
        "增值税", "专用发票", "普通发票", "开票", "税率", "完税", "财务审计", "会计师事务所", "消費税", "適格請求書", "税務", "監査",
        "tax", "vat", "audit",)),
    ("c_ip_patent", (
        "专利", "商标", "著作权", "软件著作权", "版权", "外观设计", "发明专利", "许可使用", "权属", "特許", "商標", "著作権", "意匠",
        "ライセンス", "patent", "trademark", "copyright",)),
    ("c_real_estate", (
        "房屋", "不动产", "租赁", "租金", "押金", "物业", "腾房", "建设工程", "施工合同", "分包", "转包", "建物", "土地", "賃貸借",
        "賃料", "敷金", "明渡し", "請負", "lease", "rent", "real estate",)),
    ("c_fraud_void", (
        "欺诈", "胁迫", "恶意串通", "无效合同", "撤销", "表见代理", "无权代理", "伪造", "变造", "倒签", "詐欺", "強迫", "無効", "取消",
        "表見代理", "無権代理", "偽造", "fraud", "void", "forgery",)),
)

# Unicode White_Space: a text of these alone embeds to zeros.
_WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
                "\u200a\u2028\u2029\u202f\u205f\u3000")
# The CJK class as half-open code point ranges.
_CJK_RANGES = ((0x3005, 0x3006), (0x3007, 0x3008), (0x3041, 0x3097), (0x309D, 0x309F), (0x30A1, 0x30FB),
               (0x30FC, 0x30FF), (0x3400, 0x4DC0), (0x4E00, 0xA000))
_CJK_RUN = re.compile("[%s]+" % "".join(f"{chr(low)}-{chr(high - 1)}" for low, high in _CJK_RANGES))
# The text is lower-cased first, so ASCII letters are a-z here.
_WORD = re.compile("[0-9a-z]{2,}")

_PACK = struct.Struct("<%df" % DIMENSIONS)
_ZERO_BLOB = bytes(4 * DIMENSIONS)

# Distinct keywords by their first character, so a text tests only the
# keywords whose first character it holds; each keyword's concept indices,
# once per listing (a keyword listed twice counts twice).
_BY_FIRST = {}
_CONCEPTS_OF = {}
for _index, (_name, _keywords) in enumerate(LEXICON):
    for _kw in _keywords:
        if _kw not in _CONCEPTS_OF:
            _BY_FIRST.setdefault(_kw[0], []).append(_kw)
        _CONCEPTS_OF.setdefault(_kw, []).append(_index)
_FIRSTS = frozenset(_BY_FIRST)


def _slot(feature):
    """Bits 0-8 of the 64-bit FNV-1a hash of the feature's UTF-8 bytes: the
    bucket (bits 0-7) and the sign bit (bit 8). The low bits of the product
    depend only on the low bits of its factors, so the hash runs modulo 512
    (offset basis 0xcbf29ce484222325 and prime 0x100000001b3 reduced)."""
    h = 0xcbf29ce484222325 & 0x1FF
    for b in feature.encode("utf-8"):
        h = ((h ^ b) * 0x100000001b3) & 0x1FF
    return h


# Each concept's two feature slots, computed once.
_CONCEPT_SLOTS = tuple((_slot(f"CONCEPT:{name}:0"), _slot(f"CONCEPT:{name}:1")) for name, _kw in LEXICON)


class _SignedWeights(dict):
    """Weight of each term frequency, (ln(tf) + 1) * factor, negated for a
    feature whose sign bit is set; computed on first use."""

    def __init__(self, factor, negative):
        super().__init__()
        self.factor = factor
        self.negative = negative

    def __missing__(self, tf):
        w = (math.log(tf) + 1.0) * self.factor
        w = self[tf] = -w if self.negative else w
        return w


_WEIGHTS = {factor: (_SignedWeights(factor, False), _SignedWeights(factor, True)) for factor in (1.0, 1.3, 1.4)}

# (bucket, signed weights) of the grams and words met so far in this
# process, bounded; a feature's slot is hashed once.
_GRAMS = {}
_WORDS = {}
_MAX_CACHED = 1 << 20


def _entry(cache, prefix, name, factor):
    if len(cache) >= _MAX_CACHED:
        cache.clear()
    h = _slot(prefix + name)
    entry = cache[name] = (h & 255, _WEIGHTS[factor][1 if h & 256 else 0])
    return entry


def _add(acc, h, w):
    if h & 256:
        acc[h & 255] -= w
    else:
        acc[h & 255] += w


def _concept_features(lower):
    """(slot, weight) of the concept features in adding order."""
    hits = [0] * len(LEXICON)
    candidates = chain.from_iterable(map(_BY_FIRST.__getitem__, _FIRSTS.intersection(lower)))
    for kw in filter(lower.__contains__, candidates):
        for index in _CONCEPTS_OF[kw]:
            hits[index] += 1
    out = []
    for index, count in enumerate(hits):
        if count:
            w = (math.log(count) + 1.0) * 3.2
            h0, h1 = _CONCEPT_SLOTS[index]
            out.append((h0, w))
            out.append((h1, 0.75 * w))
    return out


def _word_features(lower):
    """(bucket, signed weight) of the word features in adding order."""
    words = _WORD.findall(lower)
    if not words:
        return []
    get = _WORDS.get
    out = []
    for word, tf in Counter(words).items():
        bucket, weights = get(word) or _entry(_WORDS, "A:", word, 1.4)
        out.append((bucket, weights[tf]))
    return out


def _grams(lower):
    """Gram occurrences in adding order: run by run, one character alone,
    else its 2-grams left to right, then its 3-grams."""
    out = []
    for run in _CJK_RUN.findall(lower):
        if len(run) == 1:
            out.append(run)
            continue
        pairs = list(map(add, run, run[1:]))
        out += pairs
        if len(run) > 2:
            out += map(add, pairs, run[2:])
    return out


def _add_tokens(acc, lower):
    # acc[b] += -w equals acc[b] -= w exactly: the sign is folded into the weight.
    get = _GRAMS.get
    for gram, tf in Counter(_grams(lower)).items():
        bucket, weights = get(gram) or _entry(_GRAMS, "G:", gram, 1.3 if len(gram) == 3 else 1.0)
        acc[bucket] += weights[tf]
    for bucket, w in _word_features(lower):
        acc[bucket] += w


def embed(text):
    """The 256 components of ``text`` in double precision (stored rounded
    to 32-bit floats), or None when the text yields zeros."""
    if not text.strip(_WHITE_SPACE):
        return None
    lower = text.lower()
    acc = [0.0] * DIMENSIONS
    for h, w in _concept_features(lower):
        _add(acc, h, w)
    _add_tokens(acc, lower)
    s = 0.0
    for a in filter(None, acc):  # a zero adds +0.0, which changes no sum here
        s += a * a
    n = math.sqrt(s)
    if not n > 1e-12:
        return None
    return list(map((1.0 / n).__mul__, acc))


def embed_blob(text):
    """The 1024-byte little-endian float32 form of ``embed(text)``."""
    components = embed(text)
    return _ZERO_BLOB if components is None else _PACK.pack(*components)


_FNV_PRIME_LOW = 0x100000001b3 & 0x1FF
_GRAM_PREFIX_SLOT = _slot("G:")


def _log_weights(factor, most):
    """(ln(tf) + 1) * factor for tf up to `most`, as math computes it (index 0 unused)."""
    return _np.array([0.0] + [(math.log(tf) + 1.0) * factor for tf in range(1, most + 1)])


def _prefix_key(text):
    """The first three characters' code points, 21 bits each."""
    return sum(ord(c) << shift for c, shift in zip(text, (0, 21, 42)))


def _keyword_table(keywords):
    """The keywords' sorted prefix keys and, for each key, the concept
    indices of the keywords the prefix is all of, and the longer keywords
    with theirs."""
    by_key = {}
    for kw in keywords:
        whole, longer = by_key.setdefault(_prefix_key(kw[:3]), ([], []))
        if len(kw) <= 3:
            whole += _CONCEPTS_OF[kw]
        else:
            longer.append((kw, _CONCEPTS_OF[kw]))
    keys = sorted(by_key)
    return _np.array(keys, dtype=_np.int64), [by_key[k] for k in keys]


if _np is not None:
    _PAIR_TABLE = _keyword_table(kw for kw in _CONCEPTS_OF if len(kw) == 2)
    _TRIPLE_TABLE = _keyword_table(kw for kw in _CONCEPTS_OF if len(kw) > 2)
    _CONCEPT_WEIGHTS = _log_weights(3.2, max(len(keywords) for _name, keywords in LEXICON))
    _CONCEPT_BUCKETS = tuple(_np.array([slots[k] & 255 for slots in _CONCEPT_SLOTS]) for k in (0, 1))
    _CONCEPT_NEGATIVE = tuple(_np.array([slots[k] & 256 != 0 for slots in _CONCEPT_SLOTS]) for k in (0, 1))


def _concept_features_of(cp, row, lower_texts):
    """(flat index, signed weight) arrays of the concept features of the
    texts, text after text in adding order. A keyword's first two or three
    characters are looked up at every position of the texts at once; only
    a keyword longer than three characters is then searched for in the
    texts where its start was seen."""
    np = _np
    padded = np.concatenate((cp, (0, 0)))
    pair = padded[:-2] | (padded[1:-1] << 21)
    found_text, found_concept = [], []
    for keys, (table, entries) in ((pair, _PAIR_TABLE), (pair | (padded[2:] << 42), _TRIPLE_TABLE)):
        at = np.minimum(np.searchsorted(table, keys), len(table) - 1)
        seen = np.flatnonzero(table[at] == keys)
        for flat in np.unique(row[seen] * len(table) + at[seen]).tolist():
            number, key = divmod(flat, len(table))
            whole, longer = entries[key]
            if whole:
                found_text += [number] * len(whole)
                found_concept += whole
            for kw, concepts in longer:
                if kw in lower_texts[number]:
                    found_text += [number] * len(concepts)
                    found_concept += concepts
    hits = np.bincount(np.array(found_text, dtype=np.int64) * len(LEXICON) + np.array(found_concept, dtype=np.int64),
                       minlength=len(lower_texts) * len(LEXICON))
    at = np.flatnonzero(hits)  # text by text, each in lexicon order
    number, concept = np.divmod(at, len(LEXICON))
    w = _CONCEPT_WEIGHTS[hits[at]]
    w0 = np.where(_CONCEPT_NEGATIVE[0][concept], -w, w)
    w1 = 0.75 * w
    w1 = np.where(_CONCEPT_NEGATIVE[1][concept], -w1, w1)
    base = number * DIMENSIONS
    index = np.stack((base + _CONCEPT_BUCKETS[0][concept], base + _CONCEPT_BUCKETS[1][concept]), axis=1).ravel()
    return index, np.stack((w0, w1), axis=1).ravel()


def _gram_features(cp, row):
    """(flat index, signed weight) arrays of the gram features of the texts
    whose code points are `cp` (each text followed by a separator, text
    numbers in `row`), text after text and in each text's adding order; the
    flat index is text number * DIMENSIONS + bucket. A gram is keyed by its
    code points (all below 0x10000, so 16 bits each) and its text's number
    (below _GROUP_TEXTS)."""
    np = _np
    cjk = np.zeros(len(cp) + 2, dtype=bool)
    for low, high in _CJK_RANGES:
        cjk[:-2] |= (cp >= low) & (cp < high)
    here, after, after2 = cjk[:-2], cjk[1:-1], cjk[2:]
    before = np.concatenate(([False], cjk[:-3]))
    run = np.cumsum(here & ~before)
    # A run of one character gives that character; a longer run its 2-grams
    # left to right, then its 3-grams.
    singles = np.flatnonzero(here & ~before & ~after)
    pairs = np.flatnonzero(here & after)
    triples = np.flatnonzero(here & after & after2)
    pos = np.concatenate((singles, pairs, triples))
    length = np.concatenate((np.full(len(singles), 1), np.full(len(pairs), 2), np.full(len(triples), 3)))
    order = np.lexsort((pos, length == 3, run[pos]))
    pos, length = pos[order], length[order]
    padded = np.concatenate((cp, (0, 0)))
    c0 = padded[pos]
    c1 = np.where(length >= 2, padded[pos + 1], 0)
    c2 = np.where(length == 3, padded[pos + 2], 0)
    key = (row[pos] << 48) | (c2 << 32) | (c1 << 16) | c0
    # Distinct grams of each text by first occurrence, with their counts.
    distinct, first, tf = np.unique(key, return_index=True, return_counts=True)
    by_first = np.argsort(first, kind="stable")
    key, tf = distinct[by_first], tf[by_first]
    chars = [(key >> shift) & 0xFFFF for shift in (0, 16, 32)]
    h = np.full(len(key), _GRAM_PREFIX_SLOT, dtype=np.int64)
    for c in chars:
        present = c != 0
        for byte in (0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)):
            h = np.where(present, ((h ^ byte) * _FNV_PRIME_LOW) & 0x1FF, h)
    most = int(tf.max()) if len(tf) else 1
    w = np.where(chars[2] != 0, _log_weights(1.3, most)[tf], _log_weights(1.0, most)[tf])
    w = np.where(h & 256, -w, w)
    return (key >> 48) * DIMENSIONS + (h & 255), w


# Characters embedded together at most (unless one text alone has more):
# NumPy's arrays take some 100 bytes per character. Texts embedded together
# at most: a gram's key holds its text's number in 15 bits.
_GROUP_CHARS = 1 << 20
_GROUP_TEXTS = 1 << 12


def embed_blobs(texts):
    """``[embed_blob(t) for t in texts]``, the same bytes, faster for many texts."""
    if _np is None:
        return [embed_blob(t) for t in texts]
    out, group, chars = [], [], 0
    for text in texts:
        if group and (chars + len(text) > _GROUP_CHARS or len(group) == _GROUP_TEXTS):
            out += _embed_group(group)
            group, chars = [], 0
        group.append(text)
        chars += len(text)
    return out + _embed_group(group) if group else out


def _embed_group(texts):
    np = _np
    lowers = [t.lower() for t in texts]
    joined = "\n".join(lowers) + "\n"  # the separator ends every run, word and keyword
    cp = np.frombuffer(joined.encode("utf-32-le", "surrogatepass"), dtype="<u4").astype(np.int64)
    row = np.repeat(np.arange(len(lowers), dtype=np.int64),
                    np.fromiter(map(len, lowers), dtype=np.int64, count=len(lowers)) + 1)
    index, weight = _concept_features_of(cp, row, lowers)
    gram_index, gram_weight = _gram_features(cp, row)
    word_index, word_weight = [], []
    for number, lower in enumerate(lowers):
        base = number * DIMENSIONS
        for bucket, w in _word_features(lower):
            word_index.append(base + bucket)
            word_weight.append(w)
    # Each accumulator takes its features in the order embed adds them:
    # bincount adds its weights one after another in input order.
    acc = np.bincount(
        np.concatenate((index, gram_index, np.array(word_index, dtype=np.int64))),
        weights=np.concatenate((weight, gram_weight, np.array(word_weight, dtype=np.float64))),
        minlength=len(texts) * DIMENSIONS).reshape(len(texts), DIMENSIONS)
    # The squares summed in index order, as embed sums them.
    n = np.sqrt(np.add.accumulate(acc * acc, axis=1)[:, -1])
    kept = n > 1e-12
    r = np.divide(1.0, n, out=np.zeros_like(n), where=kept)
    out = acc * r[:, None]
    out[~kept] = 0.0  # +0.0, as embed_blob's zeros
    data = out.astype("<f4").tobytes()
    size = 4 * DIMENSIONS
    return [data[i * size:(i + 1) * size] for i in range(len(texts))]
