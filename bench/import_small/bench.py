"""Small files: 500 short text files imported in one batch through
`start_batch_import` (each item runs the office runner, `ingest` and
`extract`), against starting the same three processes bare
(`python3 -c pass`) in the same run. Both sides count the processor time
of their child processes. Target: ratio <= 2.0 in processor time."""

import argparse
import pathlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "lib"))
import headless_bench as hb  # noqa: E402
import measure  # noqa: E402


def write_files(folder, count):
    folder.mkdir(parents=True)
    paths = []
    for i in range(count):
        p = folder / f"note_{i:05d}.txt"
        p.write_text(f"第 {i} 号备忘\n\n2021年3月{i % 28 + 1}日，原告向被告支付人民币{i + 100}元。\n", encoding="utf-8")
        paths.append(p)
    return paths


def bare_starts(python, items):
    """(seconds, processor seconds) per item for three bare interpreter starts."""
    started, cpu = time.perf_counter(), hb.children_cpu()
    for _ in range(items * 3):
        subprocess.run([python, "-c", "pass"], check=True)
    return (time.perf_counter() - started) / items, (hb.children_cpu() - cpu) / items


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--reference-items", type=int, default=100)
    args = parser.parse_args()
    driver = hb.build_driver()
    python = shutil.which("python3", path="/usr/bin") or "python3"
    root = hb.new_data_root()
    try:
        paths = write_files(root / "inbox", args.files)
        reference = bare_starts(python, args.reference_items)
        elapsed, final, _, cpu = hb.timed_batch(driver, root, paths)
        reference_after = bare_starts(python, args.reference_items)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if f"成功 {args.files} / {args.files} 份" not in final["message"]:
        raise SystemExit(f"bench: the batch did not import every file: {final['message']}")
    per_item = elapsed / args.files
    bare = (reference[0] + reference_after[0]) / 2
    bare_cpu = (reference[1] + reference_after[1]) / 2
    print(f"files: {args.files}")
    print(f"batch: {elapsed:.2f} s, {per_item * 1000:.1f} ms an item, {args.files / elapsed:.2f} items a second")
    print(f"three bare starts: {bare * 1000:.1f} ms ({reference[0] * 1000:.1f} before, "
          f"{reference_after[0] * 1000:.1f} after)")
    print(f"processor time: {cpu / args.files * 1000:.1f} ms an item (driver and engine), "
          f"{bare_cpu * 1000:.1f} ms for three bare starts")
    measure.print_ratio("import item / three bare starts", per_item / bare, cpu / args.files / bare_cpu,
                        "target <= 2.0, processor time")


if __name__ == "__main__":
    main()
