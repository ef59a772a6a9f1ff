"""PDF text layer in reading order: the vision runner's reading of a
generated 200-page text-layer PDF (``pdf_page_texts``: one ts-pdf-words run
that gives each page's layout text, or its reading order where columns
stand side by side) against ``pdftotext -layout`` alone over the same file,
in the same run, one process each. Two files: pages of one column (stored
as their layout text) and pages of two columns of running text (each read
column after column). Prints wall and processor time ratios (runner over
reference)."""

import argparse
import pathlib
import resource
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "lib"))
sys.path.insert(0, str(ROOT / "engines" / "vlm-scan-transcription" / "scripts"))
from runner import pdf_page_texts  # noqa: E402
from text_pdf import text_pdf  # noqa: E402

SENTENCE = ("On {d} the lender paid {n},000 yuan into the account the borrower named, and the borrower "
            "signed a receipt for it in front of two witnesses. ")


def prose(page, chars):
    text = "".join(SENTENCE.format(d=f"2021-03-{(page + i) % 28 + 1:02d}", n=page + i) for i in range(40))
    return textwrap.wrap(text, chars)


def single_column(pages):
    return text_pdf([prose(p, 90)[:50] for p in range(1, pages + 1)])


def two_columns(pages):
    def page(p):
        lines = prose(p, 48)
        return [lines[:60], lines[60:120]]
    return text_pdf([page(p) for p in range(1, pages + 1)], columns_x=(50, 310))


def timed(fn):
    """(wall, processor) seconds of fn(), the processor time of this
    process and of its finished children."""
    def cpu():
        own, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime
    wall, proc = time.perf_counter(), cpu()
    fn()
    return time.perf_counter() - wall, cpu() - proc


def layout_only(pdf):
    subprocess.run(["pdftotext", "-layout", "-enc", "UTF-8", str(pdf), "-"], check=True, capture_output=True)


def median(values):
    return sorted(values)[len(values) // 2]


def measure(name, data, pages, runs):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        pdf = pathlib.Path(f.name)
        wall, proc = [], []
        for _ in range(runs):
            ref = timed(lambda: layout_only(pdf))
            ours = timed(lambda: pdf_page_texts(pdf, range(1, pages + 1), lambda: None))
            wall.append(ours[0] / ref[0])
            proc.append(ours[1] / ref[1])
        print(f"{name}: runner {ours[0]:.2f} s wall, {ours[1]:.2f} s processor; "
              f"pdftotext -layout {ref[0]:.2f} s wall, {ref[1]:.2f} s processor")
        print(f"ratio: {name} wall {median(wall):.2f} (median of {runs})")
        print(f"ratio: {name} processor {median(proc):.2f} (median of {runs})")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pages", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    measure("one column", single_column(args.pages), args.pages, args.runs)
    measure("two columns", two_columns(args.pages), args.pages, args.runs)


if __name__ == "__main__":
    main()
