#!/usr/bin/python3
"""Draws the scan benchmark's pages into OUT_DIR: for each language of
texts/, an A4 page at 300 dpi (2480 x 3508 px) printed with pango-view
(WenQuanYi Micro Hei for Chinese, Japanese and Korean, DejaVu Serif for the
Latin languages) and then degraded as a phone or office scanner does: turned
by 1 to 3 degrees, blurred, noised and saved as JPEG of quality 60.
Writes <lang>_<n>.jpg for n = 1..PAGES, <lang>_<n>_level.jpg degraded
alike but not turned (the same work for a reader that levels the page
first), and copies texts/<lang>.txt beside them. The degradation is seeded:
every run draws the same pages.

    make_pages.py OUT_DIR [PAGES]      (Debian: pango1.0-tools, python3-pil)
"""
import random
import shutil
import subprocess
import sys
from pathlib import Path

from PIL import Image, ImageChops, ImageFilter

HERE = Path(__file__).resolve().parent
CJK_FONT = "WenQuanYi Micro Hei 12"
LATIN_FONT = "DejaVu Serif 11"
FONTS = {"zh": CJK_FONT, "ja": CJK_FONT, "ko": CJK_FONT}
A4 = (2480, 3508)
MARGIN = (236, 300)
WRAP_POINTS = 482  # 2008 px at 300 dpi
NOISE_TILE = 509


def printed(text_file: Path, font: str, scratch: Path) -> Image.Image:
    subprocess.run(
        ["pango-view", "--no-display", f"--font={font}", "--dpi=300", "--margin=0", "--background=white",
         f"--width={WRAP_POINTS}", "--wrap=word-char", "--line-spacing=1.3", "--justify",
         "-o", str(scratch), str(text_file)],
        check=True)
    page = Image.new("L", A4, 255)
    page.paste(Image.open(scratch).convert("L"), MARGIN)
    return page


def noise(size, sigma: float, rng: random.Random) -> Image.Image:
    """Gaussian noise around 128, drawn from `rng` (Pillow's own noise is not
    seeded): one tile repeated over the page."""
    tile = Image.new("L", (NOISE_TILE, NOISE_TILE))
    tile.putdata([min(255, max(0, int(128 + rng.gauss(0, sigma)))) for _ in range(NOISE_TILE * NOISE_TILE)])
    out = Image.new("L", size)
    for x in range(0, size[0], NOISE_TILE):
        for y in range(0, size[1], NOISE_TILE):
            out.paste(tile, (x, y))
    return out


def degraded(page: Image.Image, rng: random.Random, turned: bool) -> Image.Image:
    angle = rng.uniform(1.0, 3.0) * rng.choice((-1, 1))
    if turned:
        page = page.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
    page = page.filter(ImageFilter.GaussianBlur(rng.uniform(0.7, 1.1)))
    # Grey paper and faded toner, then sensor noise around it.
    page = page.point([int(35 + v * 0.82) for v in range(256)])
    return ImageChops.add(page, noise(page.size, rng.uniform(14, 20), rng), 1.0, -128)


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    pages = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    out.mkdir(parents=True, exist_ok=True)
    for text_file in sorted((HERE / "texts").glob("*.txt")):
        lang = text_file.stem
        clean = printed(text_file, FONTS.get(lang, LATIN_FONT), out / f".{lang}.png")
        (out / f".{lang}.png").unlink()
        shutil.copyfile(text_file, out / f"{lang}.txt")
        for n in range(1, pages + 1):
            degraded(clean, random.Random(f"{lang}-{n}"), True).save(out / f"{lang}_{n}.jpg", quality=60)
            degraded(clean, random.Random(f"{lang}-{n}"), False).save(out / f"{lang}_{n}_level.jpg", quality=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
