"""PDF import: a generated 200-page PDF with a text layer imported through
`start_batch_import` (vision runner, ingest, extract), against running
`pdftoppm` over the same pages at the same resolution with the same number
of processes, plus one `pdftotext`, in the same run. Throughput is pages a
second, in wall and in processor time (of the child processes on both
sides). Target: ratio >= 0.8."""

import argparse
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "lib"))
import headless_bench as hb  # noqa: E402
import measure  # noqa: E402
from text_pdf import text_pdf  # noqa: E402


def make_pdf(path, pages):
    """Pages of 40 lines, each page with one date and one amount."""
    lines = [[f"Exhibit page {p}: on 2021-03-{p % 28 + 1:02d} the lender paid 1,000 yuan as agreed."] +
             [f"Page {p}, line {l}: the parties reviewed the ledger entries and the signed receipts."
              for l in range(2, 41)] for p in range(1, pages + 1)]
    path.write_bytes(text_pdf(lines))


def reference(pdf, pages, workers, dpi):
    """The Cost of pdftoppm over every page with `workers` processes, each
    over one range, then one pdftotext."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="tessorin-bench-ref-"))
    try:
        size = -(-pages // workers)
        started, cpu = time.perf_counter(), hb.children_cpu()
        procs = [subprocess.Popen(["pdftoppm", "-f", str(first), "-l", str(min(first + size - 1, pages)),
                                   "-r", str(dpi), "-png", str(pdf), str(out / f"r{first}")])
                 for first in range(1, pages + 1, size)]
        for p in procs:
            if p.wait() != 0:
                raise SystemExit("bench: pdftoppm failed")
        subprocess.run(["pdftotext", "-layout", "-enc", "UTF-8", str(pdf), str(out / "text.txt")], check=True)
        return measure.Cost(time.perf_counter() - started, hb.children_cpu() - cpu)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def import_once(driver, pages):
    root = hb.new_data_root()
    try:
        pdf = root / "inbox" / "exhibits.pdf"
        pdf.parent.mkdir()
        make_pdf(pdf, pages)
        elapsed, final, _, cpu = hb.timed_batch(driver, root, [pdf], local_endpoint=True)
        if "成功 1 / 1 份" not in final["message"]:
            raise SystemExit(f"bench: the import failed: {final['message']}")
        report = json.loads(next((root / "out" / "vault" / "runs").glob("*/exhibits/qa_report.json")).read_text())
        return (measure.Cost(elapsed, cpu), report["run_config"]["render_workers"], report["run_config"]["dpi"],
                pdf.read_bytes())
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pages", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    driver = hb.build_driver()
    walls, cpus = [], []
    for run in range(1, args.runs + 1):
        # The import runs before and after each reference, against drifting load.
        before, workers, dpi, data = import_once(driver, args.pages)
        with tempfile.NamedTemporaryFile(suffix=".pdf") as pdf:
            pdf.write(data)
            pdf.flush()
            ref = reference(pdf.name, args.pages, workers, dpi)
            after, _, _, _ = import_once(driver, args.pages)
        cost = (before + after) / 2
        walls.append(ref.wall / cost.wall)
        cpus.append(ref.cpu / cost.cpu)
        print(f"run {run}: import {cost.wall:.2f} s ({args.pages / cost.wall:.1f} pages/s, processor "
              f"{cost.cpu:.2f} s); pdftoppm x{workers} at {dpi} dpi + pdftotext {ref.wall:.2f} s "
              f"({args.pages / ref.wall:.1f} pages/s, processor {ref.cpu:.2f} s); ratio {walls[-1]:.2f} wall, "
              f"{cpus[-1]:.2f} processor")
    measure.print_ratio("pages a second, import / pdftoppm + pdftotext", hb.median(walls), hb.median(cpus),
                        f"median of {args.runs} runs; target >= 0.8")


if __name__ == "__main__":
    main()
