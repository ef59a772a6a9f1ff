"""Import at case size: 1,000 generated text documents of similar size
(Chinese legal text naming parties, dates and amounts, so that the rules
find something in each) imported into one case through
`start_batch_import`, as the user imports them.

Prints the time an item takes at the start of the case (items 1-100) and
at its end (items 901-1,000), wall and processor time, and their ratio
(target <= 1.25): an item must not cost more as the case grows. Then the
whole import against the same documents each imported into a new case of
its own, in the same run and the same way (target <= 1.3)."""

import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "lib"))
import headless_bench as hb  # noqa: E402

SURNAMES = "王李张刘陈杨赵黄周吴徐孙胡朱高林何郭马罗梁宋郑谢韩唐冯于董萧程曹袁邓许傅沈曾彭吕"
GIVEN = ("伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "涛", "明", "超", "秀兰",
         "霞", "平", "刚", "建华", "志强", "晓东", "海燕", "桂英", "玉兰", "文博", "子涵")
FIRMS = ("华信", "恒达", "鼎盛", "联创", "瑞丰", "金桥", "宏远", "新源", "中禾", "博远", "嘉禾", "润泽")
FIRM_KINDS = ("贸易有限公司", "建设工程有限公司", "科技有限公司", "投资管理有限公司", "物流有限公司", "商贸有限责任公司")
PLACES = ("北京市朝阳区", "上海市浦东新区", "广州市天河区", "深圳市南山区", "杭州市西湖区", "成都市武侯区")
BANKS = ("中国工商银行", "中国建设银行", "招商银行", "中国农业银行")
KINDS = ("借款合同", "民事起诉状", "收条", "银行转账说明", "催款函", "证人证言", "庭审笔录摘录", "还款协议")
LABELS = {"借款合同": ("甲方", "乙方", "担保人"), "还款协议": ("甲方", "乙方", "保证人"),
          "民事起诉状": ("原告", "被告", "第三人"), "庭审笔录摘录": ("原告", "被告", "委托诉讼代理人")}


class Corpus:
    """One case's documents: a fixed cast of parties, recurring across them."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        people = {self.rng.choice(SURNAMES) + self.rng.choice(GIVEN) for _ in range(200)}
        self.people = sorted(people)[:120]
        self.firms = sorted({self.rng.choice(FIRMS) + self.rng.choice(FIRM_KINDS) for _ in range(60)})[:30]

    def date(self):
        return f"{self.rng.randint(2018, 2024)}年{self.rng.randint(1, 12)}月{self.rng.randint(1, 28)}日"

    def amount(self):
        value = self.rng.randint(1, 5000) * 100
        return f"人民币{value:,}元" if self.rng.random() < 0.7 else f"{value // 10000 or 1}万元"

    def paragraph(self, a, b):
        r = self.rng
        return r.choice((
            f"{self.date()}，{a}与{b}签订书面协议，约定由{a}向{b}出借{self.amount()}，借期十二个月，月利率百分之一。",
            f"{self.date()}，{a}通过{r.choice(BANKS)}向{b}转账{self.amount()}，转账附言为“借款”，有银行回单为证。",
            f"截至{self.date()}，{b}仅归还{self.amount()}，尚欠本金{self.amount()}及相应利息未付，经多次催收未果。",
            f"{b}于{self.date()}出具还款承诺书，承诺在三十日内清偿全部欠款{self.amount()}，但到期后仍未履行。",
            f"双方约定的履行地点为{r.choice(PLACES)}，争议由合同签订地人民法院管辖，逾期还款的按日加收万分之五违约金。",
            f"上述事实有借款合同、转账凭证、催款通知及证人证言等证据证实，{a}请求依法判令{b}承担还款责任。",
        ))

    def document(self, index, size):
        """(title, text) of about `size` bytes of UTF-8."""
        r = self.rng
        kind = KINDS[index % len(KINDS)]
        cast = r.sample(self.people, 3) + [r.choice(self.firms)]
        labels = LABELS.get(kind, ("原告", "被告", "证人"))
        lines = [f"{kind}（第{index + 1}号）"]
        lines += [f"{label}：{name}，住{r.choice(PLACES)}。" for label, name in zip(labels, cast)]
        lines.append(f"法定代表人：{r.choice(self.people)}")
        while len("\n".join(lines).encode("utf-8")) < size:
            lines.append(self.paragraph(*r.sample(cast, 2)))
        lines.append(f"{cast[3]}（盖章）\n{self.date()}")
        return kind, "\n".join(lines) + "\n"


def write_corpus(folder, count, size):
    folder.mkdir(parents=True)
    corpus = Corpus(seed=36)
    paths = []
    for i in range(count):
        title, text = corpus.document(i, size)
        path = folder / f"{i + 1:04d}_{title}.txt"
        path.write_text(text, encoding="utf-8")
        paths.append(path)
    return paths


class Driver:
    """One headless driver: commands answered one at a time, the import
    events noted with the time they came and the processor time spent so
    far by the driver and its engine processes."""

    def __init__(self, driver, data_root):
        self.proc = subprocess.Popen([str(driver)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=hb.engine_env(data_root), text=True,
                                     encoding="utf-8")
        self.events = []  # (seconds, processor seconds, payload)
        self.finished = set()  # jobs whose final event came

    def cpu(self):
        """Processor seconds of the driver and of its children it has waited for."""
        with open(f"/proc/{self.proc.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def call(self, cmd, args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        while True:
            value = self._next()
            if value.get("cmd") == cmd:
                if not value.get("ok"):
                    raise SystemExit(f"bench: {cmd} failed: {value.get('answer')}")
                return value["answer"]

    def batch(self, case_id, paths):
        """Imports `paths` into the case in one batch; (seconds, processor
        seconds, final event, the item events that ended an item)."""
        started, cpu, first = time.perf_counter(), self.cpu(), len(self.events)
        job = self.call("start_batch_import", {"req": {"case_id": case_id,
                                                       "items": [{"pdf_path": str(p)} for p in paths]}})["job_id"]
        while job not in self.finished:
            self._next()
        final = self.events[-1]
        ends = [e for e in self.events[first:] if e[2]["job_id"] == job and e[2]["stage"] in ("completed", "failed")]
        return final[0] - started, final[1] - cpu, final[2], ends

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()

    def _next(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("bench: the driver ended early")
        value = json.loads(line)
        payload = value.get("payload") if value.get("event") == "import-progress" else None
        if payload and payload["stage"] in ("completed", "failed", "batch_completed", "batch_cancelled"):
            self.events.append((time.perf_counter(), self.cpu(), payload))
            if payload["stage"].startswith("batch_"):
                self.finished.add(payload["job_id"])
        return value


def check(final, count):
    if f"成功 {count} / {count} 份" not in final["message"]:
        raise SystemExit(f"bench: the batch did not import every file: {final['message']}")


def one_case(driver, paths):
    """(seconds, processor seconds, [(seconds, processor seconds) per item])."""
    root = hb.new_data_root()
    try:
        d = Driver(driver, root)
        case_id = d.call("create_case", {"name": "bench", "securityLevel": "local_only"})["id"]
        started, cpu = time.perf_counter(), d.cpu()
        elapsed, spent, final, ends = d.batch(case_id, paths)
        d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    check(final, len(paths))
    marks = [(started, cpu)] + [(t, c) for t, c, _ in ends]
    return elapsed, spent, [(b[0] - a[0], b[1] - a[1]) for a, b in zip(marks, marks[1:])]


def case_each(driver, paths):
    """(seconds, processor seconds) of importing each path into a new case."""
    root = hb.new_data_root()
    elapsed = spent = 0.0
    try:
        d = Driver(driver, root)
        for i, path in enumerate(paths):
            case_id = d.call("create_case", {"name": f"bench {i}", "securityLevel": "local_only"})["id"]
            seconds, cpu, final, _ = d.batch(case_id, [path])
            check(final, 1)
            elapsed, spent = elapsed + seconds, spent + cpu
        d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return elapsed, spent


def mean(pairs):
    return tuple(sum(p[i] for p in pairs) / len(pairs) for i in (0, 1))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--window", type=int, default=100, help="items at the start and at the end compared")
    parser.add_argument("--bytes", type=int, default=6000, help="size of a document")
    args = parser.parse_args()
    driver = hb.build_driver()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tessorin-bench-scale-"))
    load_before = os.getloadavg()
    w = args.window
    try:
        paths = write_corpus(folder / "inbox", args.files, args.bytes)
        whole, whole_cpu, items = one_case(driver, paths)
        early, late = mean(items[:w]), mean(items[-w:])
        # Shown before the reference runs: on a busy machine that takes as long again.
        print(f"documents: {args.files} of about {args.bytes} bytes; load average {load_before[0]:.1f} before")
        print(f"one case: {whole:.1f} s, {whole_cpu:.1f} s processor time")
        print(f"items 1-{w}: {early[0] * 1000:.0f} ms an item, {early[1] * 1000:.0f} ms processor time")
        print(f"items {args.files - w + 1}-{args.files}: {late[0] * 1000:.0f} ms an item, "
              f"{late[1] * 1000:.0f} ms processor time")
        print(f"ratio: {late[0] / early[0]:.2f} wall, the last items against the first (target <= 1.25)")
        print(f"ratio: {late[1] / early[1]:.2f} processor time, the last items against the first (target <= 1.25)",
              flush=True)
        each, each_cpu = case_each(driver, paths)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"a case each: {each:.1f} s, {each_cpu:.1f} s processor time; load average {os.getloadavg()[0]:.1f} after")
    print(f"ratio: {whole / each:.2f} wall, one case against a case each (target <= 1.3)")
    print(f"ratio: {whole_cpu / each_cpu:.2f} processor time, one case against a case each (target <= 1.3)")


if __name__ == "__main__":
    main()
