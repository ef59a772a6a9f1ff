"""The engine's side of the OCR tool ``ts-vision-ocr``.

The tool is named by ``TS_VISION_OCR`` (the application sets it at start to
the tool beside the program) or found on PATH. It is run as

    ts-vision-ocr --direction ltr|vertical_rl IMAGE...

and prints one JSON record per image: ``ok``, ``engine`` ("apple_vision"
for recogniser lines with measured boxes, "apple_vision_live" for a
whole-page transcript already in reading order, ``already_ordered``),
``lines`` (``text``, ``confidence``, ``bbox`` as fractions [left, top,
right, bottom]) and ``error`` when ``ok`` is false. A run is bounded in
time by its number of images, and in memory (core/intake/bounded_tool.py).
"""

import json

from core.intake import bounded_tool

DIRECTIONS = ("ltr", "vertical_rl")


class OcrError(Exception):
    """The tool is missing, could not run or answered something unreadable."""


def tool_path():
    path = bounded_tool.bundled("TS_VISION_OCR", "ts-vision-ocr")
    if not path:
        raise OcrError("未找到本机 OCR 工具 ts-vision-ocr（TS_VISION_OCR 未设置，PATH 中也没有）")
    return path


def read_images(paths, direction="ltr", subject=None):
    """The tool's record for each of ``paths``, in order (one process, bounded
    by the number of images; a bound passed is named with ``subject``, the
    file the images come from, by default the first image)."""
    if not paths:
        return []
    direction = direction if direction in DIRECTIONS else "ltr"
    try:
        done = bounded_tool.run("ts-vision-ocr", [tool_path(), "--direction", direction, *paths],
                                subject or paths[0], len(paths))
    except OSError as exc:
        raise OcrError(f"本机 OCR 工具无法启动: {exc}") from None
    except bounded_tool.ToolLimit as exc:
        raise OcrError(exc.message) from None
    records = []
    for line in done.output.decode("utf-8", "replace").splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            records.append(value)
    if done.code != 0 or len(records) != len(paths):
        detail = done.last_error_line()
        raise OcrError(f"本机 OCR 工具异常结束 (code={done.code})" + (f": {detail}" if detail else ""))
    return records


def _number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def _box(line):
    box = line.get("bbox")
    if isinstance(box, list) and len(box) == 4:
        return [_number(v) for v in box]
    return [0.0, 0.0, 0.0, 0.0]


def ordered_lines(record, direction="ltr"):
    """The record's lines with text, in reading order: as given when the
    tool says they are ordered; else top-down (ltr) or in columns from right
    to left, each read downwards (vertical_rl)."""
    lines = [l for l in record.get("lines") or [] if isinstance(l, dict) and isinstance(l.get("text"), str)
             and l["text"].strip()]
    if record.get("already_ordered") is True:
        return lines
    if direction == "vertical_rl":
        return sorted(lines, key=lambda l: (-_box(l)[2], _box(l)[1]))
    return sorted(lines, key=lambda l: (_box(l)[1], _box(l)[0]))


def reading(record, direction="ltr"):
    """(text, mean line confidence, non-blank characters) of a record."""
    lines = ordered_lines(record, direction)
    text = "\n".join(l["text"] for l in lines)
    confidences = [_number(l.get("confidence")) for l in lines]
    mean = sum(confidences) / len(confidences) if confidences else 0.0
    return text, mean, sum(1 for ch in text if not ch.isspace())


def line_boxes(record, direction, width, height):
    """(text, box) of the record's lines in reading order, the box in pixels
    of a ``width`` by ``height`` page image (None when the size is unknown)."""
    out = []
    for line in ordered_lines(record, direction):
        left, top, right, bottom = _box(line)
        box = [left * width, top * height, right * width, bottom * height] if width > 0 and height > 0 else None
        out.append((line["text"].strip(), box))
    return out
