"""The vision runner's local OCR (``options.local_ocr``, see runner.py).

Unless the option is "off", the pages bound for the vision model are first
read by the OCR tool (core/intake/vision_ocr.py), all in one process; each reading
goes into that page's prompt as a reference, and "local_ocr_done" tells how
many pages were read. A reading that fails leaves the prompt bare: the
reference is an aid, never a condition.

A page that the vision service refuses in its content check is rendered
again at 300 dpi (an image input is read as it is, so its reading is
reused) and the tool's lines
become its blocks ("page_moderation_ocr_fallback"); the page is marked
``moderation_fallback`` so that ingest queues it for checking. With "off",
or when the tool cannot read it either, the refusal ends the run
(CONTENT_MODERATION).
"""

import os
import sys
import tempfile

from core.intake import bounded_tool, vision_ocr
from core.intake.transcribe import RunnerError, block

FALLBACK_DPI = 300
REFERENCE_INTRO = ("\n\nA local OCR engine read this page as follows. Use it only as a reference for hard-to-read "
                   "characters; where it differs from the image, follow the image:\n")


def enabled_by(options):
    """Whether ``options.local_ocr`` asks for the local OCR: every engine
    name but "off" does (each uses the tool); a configuration without it,
    which the application never sends, keeps the runner to the vision model."""
    value = options.get("local_ocr") if isinstance(options, dict) else None
    return isinstance(value, str) and value.strip().lower() not in ("", "off")


class LocalReadings:
    def __init__(self, options, events, source):
        self.enabled = enabled_by(options)
        self.events = events
        self.source = source  # the file named when the tool passes a bound
        self.texts = {}
        self.records = {}  # image path: the tool's record

    def pre_read(self, images):
        """Reads ``{page: image path}`` with the tool, for the prompts."""
        if not self.enabled or not images:
            return
        numbers = sorted(images)
        try:
            records = vision_ocr.read_images([images[n] for n in numbers], subject=self.source)
        except vision_ocr.OcrError as exc:
            print(f"本机 OCR 预识别跳过: {exc}", file=sys.stderr)
            return
        for number, record in zip(numbers, records):
            self.records[str(images[number])] = record
            if record.get("ok") is True:
                text = vision_ocr.reading(record)[0]
                if text.strip():
                    self.texts[number] = text
        self.events.emit("local_ocr_done", pages_processed=len(self.texts))

    def prompt(self, base, number):
        text = self.texts.get(number)
        return base + REFERENCE_INTRO + text if text else base

    def fallback(self, number, picture, size, refusal):
        """Blocks of a page the vision service refused, read by the tool from
        ``picture(folder)`` (the path of a 300 dpi picture made in a private
        folder); boxes in pixels of the stored page image of ``size``."""
        if not self.enabled:
            raise refusal
        with tempfile.TemporaryDirectory(prefix="ts-moderation-ocr-") as folder:
            try:
                path = str(picture(folder))
                record = self.records.get(path) or vision_ocr.read_images([path], subject=self.source)[0]
            except (vision_ocr.OcrError, RunnerError) as exc:
                raise self._unread(refusal, getattr(exc, "message", str(exc))) from None
        if record.get("ok") is not True:
            raise self._unread(refusal, str(record.get("error") or "no reading"))
        lines = vision_ocr.line_boxes(record, "ltr", *size)
        blocks = [block(text, bbox=box) for text, box in lines]
        chars = sum(1 for text, _ in lines for ch in text if not ch.isspace())
        self.events.emit("page_moderation_ocr_fallback", page=number, chars=chars)
        return blocks

    @staticmethod
    def _unread(refusal, detail):
        return RunnerError(refusal.exit_code, refusal.category, f"{refusal.message}; 本机 OCR 也未能识别该页: {detail}")


def pdf_page_picture(pdftoppm, pdf, number):
    """A ``picture(folder)`` for ``LocalReadings.fallback``: page ``number``
    of the PDF rendered at 300 dpi."""

    def picture(folder):
        prefix = os.path.join(folder, "page")
        done = bounded_tool.run("pdftoppm", [pdftoppm, "-f", str(number), "-l", str(number), "-r", str(FALLBACK_DPI),
                                             "-png", "-singlefile", str(pdf), prefix], pdf, output=None)
        if done.code != 0 or not os.path.isfile(prefix + ".png"):
            detail = done.last_error_line()
            raise vision_ocr.OcrError(f"第 {number} 页无法以 300 dpi 渲染" + (f": {detail}" if detail else ""))
        return prefix + ".png"

    return picture
