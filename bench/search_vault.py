"""Writes the search benchmark's vault: a data root holding the engine's
schema and 1,000,000 blocks of generated Chinese and English legal text,
900,000 of them in the searched case "bench" and 100,000 in "other".

    python3 bench/search_vault.py DATA_ROOT [BLOCKS]

Deterministic (fixed seed). Rare terms are planted at known rates so that
the benchmark's rare queries find a handful of blocks.
"""

import pathlib
import random
import sqlite3
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

CN_PHRASES = [
    "本院认为", "原告", "被告", "借款合同", "双方约定", "违约金", "按照合同约定", "支付货款", "逾期付款", "利息",
    "判决如下", "驳回原告的诉讼请求", "上诉人", "被上诉人", "证据不足", "事实清楚", "适用法律正确", "签订", "补充协议",
    "履行义务", "承担连带责任", "保证人", "担保", "抵押", "质押", "转账记录", "银行回单", "微信聊天记录", "律师函",
    "送达", "诉讼时效", "中断", "劳动合同", "解除", "经济补偿", "工资", "社保", "股权转让", "股东会", "章程",
    "不动产", "租赁", "租金", "押金", "交付", "验收", "发票", "增值税", "鉴定意见", "公证书", "管辖", "仲裁",
    "财产保全", "查封", "冻结", "强制执行", "本金", "年利率", "约定", "根据", "相关规定", "综上所述",
]
CN_FILLER = "的了在和是于及与或对由将把被为以其该此等已应"
EN_WORDS = (
    "the of and to in a is that for on with as by be this shall party agreement contract payment loan interest "
    "breach damages court plaintiff defendant judgment claim evidence notice delivery invoice seller buyer lease "
    "rent deposit termination employment salary liability guarantee pledge mortgage arbitration appeal fee late "
    "due demand signed executed hereby pursuant whereas provided however").split()
RARE = ["蝴蝶效应条款", "量子纠缠协议", "xylophone clause", "zeppelin charter", "琥珀色印章", "北极星仲裁庭",
        "quokka indemnity", "玄武岩租约", "nebula escrow", "翡翠保函"]


def cn_text(rng):
    parts = []
    for _ in range(rng.randint(4, 14)):
        parts.append(rng.choice(CN_PHRASES))
        parts.append("".join(rng.choice(CN_FILLER) for _ in range(rng.randint(0, 3))))
        if rng.random() < 0.3:
            parts.append("，")
    parts.append("。")
    return "".join(parts)


def en_text(rng):
    words = [rng.choice(EN_WORDS) for _ in range(rng.randint(8, 30))]
    if rng.random() < 0.2:
        words[0] = words[0].capitalize()
    return " ".join(words) + "."


def block_text(rng, n):
    r = rng.random()
    text = cn_text(rng) if r < 0.6 else en_text(rng) if r < 0.8 else cn_text(rng) + " " + en_text(rng)
    if n % 97_001 == 13:
        text += " " + RARE[(n // 97_001) % len(RARE)]
    return text


def main():
    data = pathlib.Path(sys.argv[1])
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    db_path = data / "out" / "vault" / "tessorin.db"
    if db_path.exists():
        print(f"{db_path} exists; remove it to generate again")
        return
    db_path.parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(db_path, isolation_level=None)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA synchronous = OFF")
    conn.executescript((ROOT / "core" / "schema.sql").read_text(encoding="utf-8"))
    rng = random.Random(20240601)
    conn.execute("BEGIN")
    for case_id in ("bench", "other"):
        conn.execute("INSERT INTO cases (id, name) VALUES (?, ?)", (case_id, case_id))
    docs, pages, blocks = [], [], []
    for n in range(total):
        case_id = "bench" if n < total * 9 // 10 else "other"
        doc, page = f"doc_{n // 50:07d}", f"pg_{n // 10:08d}"
        if n % 50 == 0:
            docs.append((doc, case_id, f"证据{n // 50 % 997:03d} 合同与往来函件", "evidence"))
        if n % 10 == 0:
            pages.append((page, case_id, doc, n % 50 // 10 + 1, f"img/{page}.png"))
        blocks.append((f"blk_{n:012x}", case_id, doc, page, n % 10, "facts" if n % 3 else "claims", block_text(rng, n)))
        if len(blocks) == 50_000:
            flush(conn, docs, pages, blocks)
            print(f"{n + 1} blocks", flush=True)
    flush(conn, docs, pages, blocks)
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def flush(conn, docs, pages, blocks):
    conn.executemany("INSERT INTO documents (id, case_id, doc_title, doc_type) VALUES (?, ?, ?, ?)", docs)
    conn.executemany("INSERT INTO pages (id, case_id, doc_id, seq_page_num, image_rel_path) VALUES (?, ?, ?, ?, ?)",
                     pages)
    conn.executemany(
        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text, "
        "bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES (?, ?, ?, ?, ?, ?, ?, 10, 20, 300, 60)", blocks)
    docs.clear()
    pages.clear()
    blocks.clear()


if __name__ == "__main__":
    main()
