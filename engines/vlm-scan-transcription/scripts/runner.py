"""Vision runner: transcribes a PDF or an image into a run folder.

Command line (see core/intake/transcribe.py for the run folder and the events):

    python3 runner.py --input FILE --output RUN_FOLDER --config-stdin --event-stream
                      [--resume] [--pages SPEC]

Input: a PDF, or an image (png, jpg, jpeg, webp, tif, tiff), one page.
Standard input: the runner configuration; read here: ``vlm`` (``base_url``,
``api_key``, ``model``: an OpenAI-compatible chat-completions service that
reads images) and ``options`` (``dpi``, ``max_tokens``, ``local_ocr``).

PDF pages that carry a text layer are read by ``ts-pdf-words`` (built with
the application, named by ``TS_PDF_WORDS``) and need no model. Pages
without text, and images, are sent to the vision endpoint as one picture
each (PDF pages rendered with ``pdftoppm``); the answer, Markdown, becomes
the page's blocks. Every page gets an image in
``pages/`` for the reader: a PNG, JPEG or WebP input is copied; a TIFF scan
is stored (and sent) as PNG through python3-pil, as the reader shows no
TIFF. Unless ``local_ocr`` is "off", the local OCR tool reads those pages
first and a page the service refuses in its content check is read by the
tool instead (local_readings.py). Exit codes as in core/intake/transcribe.py: 5
when the vision service cannot be reached, 6 when it refuses the key or the
model, 7 when it refuses a page that is not read locally.

A PDF's page count is the one the file states (``pdfinfo``). Its text layer
is read once, a run of ts-pdf-words over each range of pages: a page is
stored in its physical layout, as ``pdftotext -layout`` gives it, unless
columns of running text or of short entries (an index, a glossary) stand
side by side on it; those are stored one after another (the tool's
pdf-words/reading_order.h). Its page images are rendered by a few
``pdftoppm`` processes at once, each over a range of pages. A page that the
text layer does not hold at all (a damaged page tree), or that has no text
and no image, cannot be read: the run then fails naming those pages, so an
import never stores fewer pages than the file has. When the text of a range
of pages comes up short, rendering stops at once.

Every outside program runs with a time bound that grows with the pages it
is given and a memory bound (core/intake/bounded_tool.py); past one, the
run fails naming the file and the bound (TOOL_LIMIT).
"""

import os
import pathlib
import shutil
import struct
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))

from core.intake import bounded_tool  # noqa: E402
from core.intake.transcribe import (EXIT_BAD_INPUT, RunnerError, image_size, main, markdown_blocks,  # noqa: E402
                             page_record, parse_page_selection)
from local_readings import LocalReadings, pdf_page_picture  # noqa: E402

IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp",
               ".tif": "image/tiff", ".tiff": "image/tiff"}
PROMPT = ("Transcribe every piece of text on this page image faithfully, in reading order, as Markdown. "
          "Keep the original language. Use # headings for titles, Markdown tables for tables, and one blank "
          "line between paragraphs. Output only the transcription.")
MIN_TEXT_CHARS = 8
# pdftoppm processes rendering at once.
MAX_RENDER_WORKERS = 4
# Leading bytes of the image kinds above.
IMAGE_SIGNATURES = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"II*\x00", b"MM\x00*")


def check_image(path):
    """Refuses an empty file or one that starts as no image kind does, before
    anything is sent to the vision service."""
    with open(path, "rb") as f:
        head = f.read(12)
    webp = head[:4] == b"RIFF" and head[8:12] == b"WEBP"
    if not webp and not any(head.startswith(sig) for sig in IMAGE_SIGNATURES):
        raise RunnerError(EXIT_BAD_INPUT, "IMAGE_UNREADABLE", "图片文件为空或已损坏")


def tool(name):
    path = shutil.which(name)
    if not path:
        raise RunnerError(EXIT_BAD_INPUT, "TOOL_MISSING", f"{name} is not installed (Debian package poppler-utils)")
    return path


def word_tool():
    """ts-pdf-words, built with the application: as TS_PDF_WORDS names it
    (the application sets it at start), else on PATH."""
    path = bounded_tool.bundled("TS_PDF_WORDS", "ts-pdf-words")
    if not path:
        raise RunnerError(EXIT_BAD_INPUT, "TOOL_MISSING", "未找到 PDF 文字工具 ts-pdf-words（TS_PDF_WORDS 未设置，PATH 中也没有）")
    return path


def run_tool(args, pdf, pages=0, kind=None):
    """The output of a program run over ``pages`` pages of ``pdf`` within
    the bounds of ``kind`` (by default the program's name)."""
    done = bounded_tool.run(kind or pathlib.Path(args[0]).name, args, pdf, pages)
    if done.code != 0:
        raise RunnerError(EXIT_BAD_INPUT, "PDF_UNREADABLE",
                          f"PDF 文件无法读取 ({pathlib.Path(args[0]).name}: {done.last_error_line() or done.code})")
    return done.output


def pdf_page_count(pdf):
    """The number of pages the PDF states."""
    for line in run_tool([tool("pdfinfo"), str(pdf)], pdf).decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "Pages" and value.strip().isdigit():
            return int(value.strip())
    raise RunnerError(EXIT_BAD_INPUT, "PDF_UNREADABLE", "PDF 文件无法读取 (未写明页数)")


def consecutive_runs(numbers):
    """[(2, 4), (7, 7)] for [2, 3, 4, 7]."""
    runs = []
    for n in sorted(numbers):
        if runs and runs[-1][1] == n - 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return [(a, b) for a, b in runs]


# A page of ts-pdf-words' output: its number and text byte count, then the text.
PAGE_HEAD = struct.Struct("=2i")


def parse_page_texts(data):
    """{page: text} from ts-pdf-words' output (bytes), which holds the pages
    poppler could load; output cut short ends at the last whole page."""
    pages = {}
    at = 0
    while at + PAGE_HEAD.size <= len(data):
        number, size = PAGE_HEAD.unpack_from(data, at)
        at += PAGE_HEAD.size
        if size < 0 or at + size > len(data):
            break
        pages[number] = data[at:at + size].decode("utf-8", "replace")
        at += size
    return pages


def pdf_page_texts(pdf, numbers, on_short):
    """{page: text layer} of the pages among ``numbers`` that the text layer
    holds, in reading order, one ts-pdf-words run per range of consecutive
    pages. When a range comes up short, ``on_short()`` is called."""
    texts = {}
    for first, last in consecutive_runs(numbers):
        args = [word_tool(), str(pdf), str(first), str(last)]
        pages = parse_page_texts(run_tool(args, pdf, last - first + 1, kind="ts-pdf-words"))
        texts.update((n, text) for n, text in pages.items() if first <= n <= last)
        if any(n not in texts for n in range(first, last + 1)):
            on_short()
    return texts


def page_list_text(numbers):
    """"2-4、7" for [2, 3, 4, 7]."""
    return "、".join(str(a) if a == b else f"{a}-{b}" for a, b in consecutive_runs(numbers))


def unreadable_pages(numbers, count):
    return RunnerError(EXIT_BAD_INPUT, "PDF_PAGES_UNREADABLE",
                       f"PDF 文件第 {page_list_text(numbers)} 页无法读取（共 {count} 页，文件可能已损坏）")


def render_ranges(numbers, workers):
    """``numbers`` cut into at most ``workers`` slices of about equal size,
    each as (first, last) ranges of consecutive pages."""
    numbers = sorted(numbers)
    ranges = []
    size = -(-len(numbers) // workers) if numbers else 0
    for start in range(0, len(numbers), size or 1):
        for n in numbers[start:start + size]:
            if ranges and ranges[-1][1] == n - 1 and ranges[-1][2] == start:
                ranges[-1][1] = n
            else:
                ranges.append([n, n, start])
    return [(a, b) for a, b, _ in ranges]


class Renderer:
    """Renders PDF pages to pages/page_NNNN.png, a bounded number of
    pdftoppm processes at once, one per range of pages."""

    def __init__(self, pdf, dpi, folder, numbers):
        self.pdf = pdf
        self.folder = folder
        self.workers = self.workers_for(numbers)
        program = tool("pdftoppm")
        self.queue = [([program, "-f", str(a), "-l", str(b), "-r", str(dpi), "-png", str(pdf),
                        os.path.join(folder.pages_dir, f"render_{a:04d}")], b - a + 1)
                      for a, b in render_ranges(numbers, self.workers)]
        self.running = []
        self.stopped = False

    @staticmethod
    def workers_for(numbers):
        return max(1, min(MAX_RENDER_WORKERS, os.cpu_count() or 1, len(numbers) or 1))

    def _start_more(self):
        while self.queue and len(self.running) < self.workers:
            args, pages = self.queue.pop(0)
            self.running.append(bounded_tool.Tool("pdftoppm", args, self.pdf, pages, output=None))

    def start(self):
        # What a killed run left half written is never taken for a page.
        for entry in os.scandir(self.folder.pages_dir):
            if entry.name.startswith("render_"):
                os.unlink(entry.path)
        self._start_more()

    def stop(self):
        self.queue = []
        self.stopped = True
        for proc in self.running:
            proc.stop()
        self.running = []

    def finish(self):
        """Waits for every range; {page: image path} of the pages rendered.
        A range past its bounds fails the run (ToolLimit); when a range
        failed and the run folder takes no more data, that is the failure
        (WriteFailed), not the PDF."""
        failed = False
        while self.running:
            done = bounded_tool.wait_first(self.running)
            self.running.remove(done)
            failed |= done.finished.code != 0
            self._start_more()
        if failed:
            self.folder.check_writable()
        images = {}
        for entry in os.scandir(self.folder.pages_dir):
            stem, dot, ext = entry.name.rpartition(".")
            number = stem.rpartition("-")[2]
            if entry.name.startswith("render_") and ext == "png" and number.isdigit():
                target = os.path.join(self.folder.pages_dir, f"page_{int(number):04d}.png")
                os.replace(entry.path, target)
                images[int(number)] = target
        return images


def tiff_to_png(source, target, folder):
    """Writes the first frame of a TIFF scan as a PNG into the run folder."""
    from PIL import Image  # without python3-pil: core.basics.errors names the package to install

    try:
        im = Image.open(source)
        im.seek(0)
        frame = im if im.mode in ("1", "L", "LA", "I", "I;16", "P", "RGB", "RGBA") else im.convert("RGB")
        frame.load()
    except (OSError, ValueError, EOFError, Image.DecompressionBombError) as exc:
        raise RunnerError(EXIT_BAD_INPUT, "IMAGE_UNREADABLE", f"图片文件为空或已损坏 ({exc})") from None
    with im, folder.writing():  # read whole above: what fails now is the write
        frame.save(target, "PNG")


def text_layer_blocks(text):
    paragraphs = []
    for chunk in text.replace("\r\n", "\n").split("\n\n"):
        lines = [" ".join(l.split()) for l in chunk.split("\n")]
        joined = "\n".join(l for l in lines if l)
        if joined:
            paragraphs.append({"block_type": "paragraph", "text": joined, "markdown": joined, "bbox": None,
                               "section_key": None, "start_ms": None, "end_ms": None})
    return paragraphs


class Vision:
    """The vision endpoint, configured only when a page needs it, with the
    local readings that help it and stand in for a refused page."""

    def __init__(self, config, events, source):
        self.config = config
        self.events = events
        self.endpoint = None
        options = config.get("options") if isinstance(config.get("options"), dict) else {}
        tokens = options.get("max_tokens")
        self.max_tokens = tokens if isinstance(tokens, int) and tokens > 0 else 8192
        self.local = LocalReadings(options, events, source)

    def read(self, image_path, mime, number, picture_300dpi):
        """(blocks, tokens, read locally) of one page; ``picture_300dpi``
        makes the picture the local OCR reads when the service refuses it."""
        from core.models import model_http

        if self.endpoint is None:
            self.endpoint = model_http.Endpoint(self.config.get("vlm"), "vision")
        data = pathlib.Path(image_path).read_bytes()
        prompt = self.local.prompt(PROMPT, number)
        try:
            markdown, used = model_http.call_with_retries(
                lambda: model_http.chat_with_image(self.endpoint, prompt, data, mime, self.max_tokens),
                lambda reason: self.events.emit("page_retry", page=number, reason=reason))
        except RunnerError as exc:
            if not model_http.is_moderation_refusal(exc):
                raise
            return self.local.fallback(number, picture_300dpi, image_size(image_path), exc), 0, True
        return markdown_blocks(markdown), used, False


def has_text(text):
    return text is not None and len("".join(text.split())) >= MIN_TEXT_CHARS


def read_pdf(source, dpi, numbers, count, folder):
    """(text layers, images) of the pages ``numbers`` of a PDF of ``count``
    pages: the images are rendered while the text layer is read, until it
    comes up short. Fails naming the pages that cannot be read."""
    renderer = Renderer(source, dpi, folder, numbers)
    renderer.start()
    try:
        texts = pdf_page_texts(source, numbers, renderer.stop)
        missing = [n for n in numbers if n not in texts]
        if missing:
            raise unreadable_pages(missing, count)
        if renderer.stopped:
            # Only pages that were not asked for are missing.
            renderer = Renderer(source, dpi, folder, numbers)
            renderer.start()
        images = renderer.finish()
    except BaseException:
        renderer.stop()
        raise
    unreadable = [n for n in numbers if n not in images and not has_text(texts[n])]
    if unreadable:
        raise unreadable_pages(unreadable, count)
    return texts, images


def transcribe_pages(numbers, read_page, folder, events):
    """Runs ``read_page(number)`` -> (blocks, image, tokens, read locally
    after a refusal) for each page not cached, emitting the page events."""
    total = len(numbers)
    pages = []
    for number in numbers:
        cached = folder.cached_page(number)
        if cached is not None:
            pages.append(cached)
            events.emit("page_done", page=number, total=total, elapsed_ms=0, cached=True)
            continue
        events.emit("page_started", page=number, total=total)
        started = time.monotonic()
        blocks, image, used, fallback = read_page(number)
        width, height = image_size(image) if image else (0, 0)
        page = page_record(number, blocks, width, height, os.path.relpath(image, folder.path) if image else None)
        if fallback:
            page["moderation_fallback"] = True
        folder.store_page(page)
        pages.append(page)
        events.emit("page_done", page=number, total=total, elapsed_ms=int((time.monotonic() - started) * 1000),
                    total_tokens=used or None, moderation_fallback=fallback or None)
    return pages


def transcribe(args, config, folder, events):
    source = pathlib.Path(args.input)
    suffix = source.suffix.lower()
    options = config.get("options") if isinstance(config.get("options"), dict) else {}
    dpi = options.get("dpi")
    dpi = min(max(dpi, 72), 600) if isinstance(dpi, int) else 200
    selection = parse_page_selection(args.pages)
    vision = Vision(config, events, source)

    if suffix in IMAGE_TYPES:
        check_image(source)
        tiff = IMAGE_TYPES[suffix] == "image/tiff"
        image = os.path.join(folder.pages_dir, "page_0001.png" if tiff else f"page_0001{suffix}")
        if folder.cached_page(1) is None:
            if tiff:
                tiff_to_png(source, image, folder)
            else:
                shutil.copyfile(source, image)
            vision.local.pre_read({1: image})

        def read_image(number):
            blocks, used, fallback = vision.read(image, "image/png" if tiff else IMAGE_TYPES[suffix], number,
                                                 lambda folder: image)
            return blocks, image, used, fallback

        return transcribe_pages([1], read_image, folder, events)
    if suffix != ".pdf":
        raise RunnerError(EXIT_BAD_INPUT, "UNSUPPORTED_INPUT", f"不是 PDF 或图片文件: {source.name}")

    count = pdf_page_count(source)
    if count == 0:
        raise RunnerError(EXIT_BAD_INPUT, "PDF_UNREADABLE", "PDF 文件没有页面")
    numbers = [n for n in range(1, count + 1) if selection is None or n in selection]
    todo = [n for n in numbers if folder.cached_page(n) is None]
    texts, images = read_pdf(source, dpi, todo, count, folder)
    folder.config.update(dpi=dpi, render_workers=Renderer.workers_for(todo))
    events.emit("render_done", total=len(numbers), total_pages=count)
    vision.local.pre_read({n: images[n] for n in todo if n in images and not has_text(texts[n])})

    def read_pdf_page(number):
        image = images.get(number)
        if has_text(texts[number]):
            return text_layer_blocks(texts[number]), image, 0, False
        blocks, used, fallback = vision.read(image, "image/png", number,
                                             pdf_page_picture(tool("pdftoppm"), source, number))
        return blocks, image, used, fallback

    return transcribe_pages(numbers, read_pdf_page, folder, events)


if __name__ == "__main__":
    sys.exit(main("vlm-scan-transcription", "Transcribe a PDF or an image", transcribe))
