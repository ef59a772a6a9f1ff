"""Region OCR: reads a rectangle of a page image with the OCR tool.

    python3 local_ocr.py --image FILE --crop L,T,R,B --rotation DEG
                         --direction ltr|vertical_rl --engine auto|apple_vision|rapidocr

The image is turned clockwise by ``--rotation`` degrees (as the reader shows
it), the rectangle (edges as fractions of the turned image; put in order and
clamped to the image) is cut out into a private temporary folder, removed
whatever happens, and read by ``ts-vision-ocr`` (core/intake/vision_ocr.py) with
the direction. Every engine name uses the tool. Prints exactly one JSON
object: ``ok``, ``engine`` (the tool's, "none" when it did not read),
``text`` (the lines in reading order), ``mean_confidence``, ``char_count``
(non-blank characters) and ``error`` (null when ``ok``). Exit status 0 when
``ok``, else 1.
"""

import argparse
import json
import math
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))

from core.basics import errors  # noqa: E402
from core.intake import vision_ocr  # noqa: E402

# Kept as PNG as they are; other modes are made RGB first.
PNG_MODES = ("1", "L", "LA", "I", "I;16", "P", "RGB", "RGBA")


class RegionError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise RegionError(f"参数错误: {message}")


def parse_args(argv):
    parser = Parser(description="Read a region of a page image with the local OCR tool")
    parser.add_argument("--image", required=True)
    parser.add_argument("--crop", required=True)
    parser.add_argument("--rotation", type=int, default=0)
    parser.add_argument("--direction", default="ltr")
    parser.add_argument("--engine", default="auto")
    return parser.parse_args(argv)


def parse_crop(text):
    """(left, top, right, bottom) in order and clamped to 0..1; an empty
    region is refused."""
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(math.isfinite(v) for v in values):
        raise RegionError(f"框选区域无效: {text}")
    left, right = sorted(min(max(v, 0.0), 1.0) for v in (values[0], values[2]))
    top, bottom = sorted(min(max(v, 0.0), 1.0) for v in (values[1], values[3]))
    if right <= left or bottom <= top:
        raise RegionError("框选区域为空")
    return left, top, right, bottom


def turned(image, degrees):
    """The image turned clockwise by ``degrees``."""
    from PIL import Image

    degrees %= 360
    exact = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180, 270: Image.Transpose.ROTATE_90}
    if degrees == 0:
        return image
    if degrees in exact:
        return image.transpose(exact[degrees])
    return image.convert("RGB").rotate(-degrees, expand=True, fillcolor="white")


def cut_region(image_path, crop, rotation, target):
    """Writes the region of the turned image to ``target`` as PNG."""
    from PIL import Image

    try:
        with Image.open(image_path) as image:  # the decompression-bomb limit stays on
            image.seek(0)
            page = turned(image if image.mode in PNG_MODES else image.convert("RGB"), rotation)
            width, height = page.size
            left, top, right, bottom = crop
            box = (math.floor(left * width), math.floor(top * height),
                   math.ceil(right * width), math.ceil(bottom * height))
            region = page.crop(box)  # a copy: it outlives the file
    except (OSError, ValueError, EOFError, Image.DecompressionBombError) as exc:
        raise RegionError(f"页面图像无法读取: {exc}") from None
    try:
        with errors.writing("临时文件夹 " + os.path.dirname(str(target))):
            region.save(target, "PNG")
    except errors.WriteFailed as exc:
        raise RegionError(errors.failure_line(exc)) from None


def read_region(args):
    crop = parse_crop(args.crop)
    direction = "vertical_rl" if args.direction == "vertical_rl" else "ltr"
    if not pathlib.Path(args.image).is_file():
        raise RegionError(f"页面图像不存在: {args.image}")
    try:
        with errors.writing("临时文件夹 " + tempfile.gettempdir()):
            held = tempfile.TemporaryDirectory(prefix="ts-region-ocr-")
    except errors.WriteFailed as exc:
        raise RegionError(errors.failure_line(exc)) from None
    with held as folder:
        region = pathlib.Path(folder) / "region.png"
        cut_region(args.image, crop, args.rotation, region)
        try:
            record = vision_ocr.read_images([region], direction, subject=args.image)[0]
        except vision_ocr.OcrError as exc:
            raise RegionError(str(exc)) from None
    engine = record.get("engine") if isinstance(record.get("engine"), str) else "none"
    if record.get("ok") is not True:
        return result(False, engine, error=str(record.get("error") or "本机 OCR 未能识别该区域"))
    text, mean, chars = vision_ocr.reading(record, direction)
    return result(True, engine, text, round(mean, 4), chars)


def result(ok, engine, text="", mean_confidence=0.0, char_count=0, error=None):
    return {"ok": ok, "engine": engine, "text": text, "mean_confidence": mean_confidence,
            "char_count": char_count, "error": error}


def main(argv=None):
    try:
        outcome = read_region(parse_args(argv))
    except RegionError as exc:
        outcome = result(False, "none", error=str(exc))
    except Exception as exc:  # one JSON object, whatever happened
        missing = errors.missing_module_message(exc)
        if missing:
            print(missing, file=sys.stderr)
        outcome = result(False, "none", error=missing or f"本机 OCR 失败: {exc}")
    sys.stdout.write(json.dumps(outcome, ensure_ascii=False) + "\n")
    return 0 if outcome["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
