"""Chat retrieval: the case chat agent's retrieval (core.retrieval.query.retrieve_blocks:
this case, bm25, current page first) over a vault of 500,000 blocks in five
cases of 100,000, p50 of 50 questions, against the bare ranking of the same
case's blocks (``blocks_fts MATCH ... ORDER BY bm25 LIMIT 20`` over the
rowids of the case's blocks, the fastest plain statement for one case) on
the same terms in the same run, in wall and processor time. Target: ratio
<= 1.3.

The vault is made once per run in a temporary folder (a few minutes)."""

import argparse
import pathlib
import random
import sqlite3
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "lib"))
import measure  # noqa: E402
from core.retrieval import query  # noqa: E402

WORDS = ("借款合同", "还款期限", "违约责任", "担保人", "利息计算", "转账凭证", "收条", "催款通知", "仲裁条款", "租赁合同",
         "交付标的", "验收报告", "付款义务", "保证责任", "诉讼时效", "抵押登记", "工程款", "结算单", "银行流水", "微信聊天记录",
         "出借人", "借款人", "法定代表人", "营业执照", "授权委托书", "补充协议", "解除通知", "赔偿损失", "逾期利息", "本金")
FILLER = "双方约定，本合同自签订之日起生效，如有争议，应友好协商解决，协商不成的，依法向人民法院起诉。"


def block_text(rng):
    picked = rng.sample(WORDS, 4)
    return f"{picked[0]}：{rng.randint(2015, 2024)}年{rng.randint(1, 12)}月，{picked[1]}与{picked[2]}相关，" \
           f"金额{rng.randint(1, 999)}万元，{picked[3]}。{FILLER[:rng.randint(10, len(FILLER))]}"


def build_vault(path, cases, per_case, rng):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.executescript((ROOT / "core" / "schema.sql").read_text(encoding="utf-8"))
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("BEGIN")
    for c in range(cases):
        case_id = f"case_{c}"
        conn.execute("INSERT INTO cases (id, name) VALUES (?, ?)", (case_id, case_id))
        for d in range(per_case // 1000):
            doc_id = f"{case_id}_d{d}"
            conn.execute("INSERT INTO documents (id, case_id, doc_title) VALUES (?, ?, ?)", (doc_id, case_id, doc_id))
            for p in range(50):
                page_id = f"{doc_id}_p{p}"
                conn.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?, ?, ?, ?)",
                             (page_id, case_id, doc_id, p + 1))
                conn.executemany("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                                 "VALUES (?, ?, ?, ?, ?, ?)",
                                 [(f"{page_id}_b{b}", case_id, doc_id, page_id, b, block_text(rng)) for b in range(20)])
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    conn.close()


def p50s(reference, measured, questions, repeat):
    """The medians (Costs) over the questions of each one's best time, the
    two taken in turn so that a busy moment of the machine falls on both
    alike."""
    ref, mea = [], []
    for q in questions:
        a = b = measure.Cost(float("inf"), float("inf"))
        for _ in range(repeat):
            a = a.best(measure.measure(reference, q)[0])
            b = b.best(measure.measure(measured, q)[0])
        ref.append(a)
        mea.append(b)
    return _median(ref), _median(mea)


def _median(costs):
    return measure.Cost(statistics.median(c.wall for c in costs), statistics.median(c.cpu for c in costs))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cases", type=int, default=5)
    parser.add_argument("--per-case", type=int, default=100_000)
    parser.add_argument("--questions", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="chat_retrieval_") as tmp:
        db = str(pathlib.Path(tmp) / "tessorin.db")
        started = time.perf_counter()
        build_vault(db, args.cases, args.per_case, rng)
        print(f"vault: {args.cases * args.per_case} blocks in {time.perf_counter() - started:.1f} s")
        questions = [f"{a}和{b}是什么关系？" for a, b in (rng.sample(WORDS, 2) for _ in range(args.questions))]
        conn = query.open_readonly(db)
        case_id, page_id = "case_2", "case_2_d7_p3"

        def agent(q):
            return query.retrieve_blocks(conn, case_id, q, current_page_id=page_id)

        def bare(q):
            match = query.fts_match_expression(query.fts_terms(q))
            return conn.execute("SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ? AND +rowid IN "
                                "(SELECT rowid FROM blocks WHERE case_id = ?) ORDER BY bm25(blocks_fts) LIMIT 20",
                                (match, case_id)).fetchall()

        assert all(agent(q) for q in questions[:5]), "the agent finds nothing"
        reference, measured = p50s(bare, agent, questions, args.repeat)
        print(f"bare MATCH of the case p50: {reference.wall * 1000:.1f} ms, processor {reference.cpu * 1000:.1f} ms")
        print(f"agent retrieval p50: {measured.wall * 1000:.1f} ms, processor {measured.cpu * 1000:.1f} ms")
        measure.print_cost_ratio("agent retrieval p50 / bare MATCH of the case", measured, reference, "target <= 1.3")


if __name__ == "__main__":
    main()
