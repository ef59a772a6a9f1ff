#!/usr/bin/python3
"""Draws the scan benchmark's pages into OUT_DIR: for each language of
texts/, an A4 page at 300 dpi printed in WenQuanYi Micro Hei (Chinese,
Japanese, Korean) or DejaVu Serif (the Latin languages) and degraded as a
scanner does (tests/fixtures/vision_ocr/scan_page.py). Writes
<lang>_<n>.jpg for n = 1..PAGES, <lang>_<n>_level.jpg degraded alike but
not turned (the same work for a reader that levels the page first), and
copies texts/<lang>.txt beside them. Every run draws the same pages.

    make_pages.py OUT_DIR [PAGES]      (Debian: pango1.0-tools, python3-pil)
"""
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "fixtures" / "vision_ocr"))
import scan_page  # noqa: E402

CJK_FONT = "WenQuanYi Micro Hei 12"
LATIN_FONT = "DejaVu Serif 11"
FONTS = {"zh": CJK_FONT, "ja": CJK_FONT, "ko": CJK_FONT}


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    pages = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    out.mkdir(parents=True, exist_ok=True)
    for text_file in sorted((HERE / "texts").glob("*.txt")):
        lang = text_file.stem
        clean = scan_page.printed(text_file, FONTS.get(lang, LATIN_FONT), a4=True)
        shutil.copyfile(text_file, out / f"{lang}.txt")
        for n in range(1, pages + 1):
            scan_page.degraded(clean, f"{lang}-{n}").save(out / f"{lang}_{n}.jpg", quality=60)
            scan_page.degraded(clean, f"{lang}-{n}", turned=False).save(out / f"{lang}_{n}_level.jpg", quality=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
