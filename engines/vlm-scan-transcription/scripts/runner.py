"""Vision runner: transcribes a PDF or an image into a run folder.

Command line (see core/transcribe.py for the run folder and the events):

    python3 runner.py --input FILE --output RUN_FOLDER --config-stdin --event-stream
                      [--resume] [--pages SPEC]

Input: a PDF, or an image (png, jpg, jpeg, webp, tif, tiff), one page.
Standard input: the runner configuration; read here: ``vlm`` (``base_url``,
``api_key``, ``model``: an OpenAI-compatible chat-completions service that
reads images) and ``options`` (``dpi``, ``max_tokens``).

PDF pages that carry a text layer are read with ``pdftotext`` (poppler-utils)
and need no model. Pages without text, and images, are sent to the vision
endpoint as one picture each (PDF pages rendered with ``pdftoppm``); the
answer, Markdown, becomes the page's blocks. Every page gets an image in
``pages/`` for the reader: a PNG, JPEG or WebP input is copied; a TIFF scan
is stored (and sent) as PNG through python3-pil, as the reader shows no
TIFF. Exit codes as in core/transcribe.py: 5 when the vision service cannot
be reached, 6 when it refuses the key or the model.
"""

import pathlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))

from core import model_http  # noqa: E402
from core.transcribe import (EXIT_BAD_INPUT, RunnerError, image_size, main, markdown_blocks,  # noqa: E402
                             page_record, parse_page_selection)

IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp",
               ".tif": "image/tiff", ".tiff": "image/tiff"}
PROMPT = ("Transcribe every piece of text on this page image faithfully, in reading order, as Markdown. "
          "Keep the original language. Use # headings for titles, Markdown tables for tables, and one blank "
          "line between paragraphs. Output only the transcription.")
MIN_TEXT_CHARS = 8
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


def run_tool(args):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        detail = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise RunnerError(EXIT_BAD_INPUT, "PDF_UNREADABLE",
                          f"{pathlib.Path(args[0]).name} failed: {detail[-1] if detail else done.returncode}")
    return done.stdout


def pdf_page_texts(pdf):
    """The text layer of every page (form feeds separate pages)."""
    text = run_tool([tool("pdftotext"), "-layout", "-enc", "UTF-8", str(pdf), "-"]).decode("utf-8", "replace")
    pages = text.split("\f")
    if pages and not pages[-1].strip():
        pages.pop()
    return pages or [""]


def render_page(pdf, number, dpi, folder):
    """Renders one PDF page to pages/page_NNNN.png; its path."""
    prefix = folder.pages_dir / f"render_{number:04d}"
    run_tool([tool("pdftoppm"), "-f", str(number), "-l", str(number), "-r", str(dpi), "-png", "-singlefile",
              str(pdf), str(prefix)])
    target = folder.pages_dir / f"page_{number:04d}.png"
    pathlib.Path(str(prefix) + ".png").replace(target)
    return target


def tiff_to_png(source, target):
    """Writes the first frame of a TIFF scan as a PNG."""
    try:
        from PIL import Image
    except ImportError:
        raise RunnerError(EXIT_BAD_INPUT, "TOOL_MISSING",
                          "python3-pil is not installed (Debian package python3-pil)") from None
    try:
        with Image.open(source) as im:
            im.seek(0)
            frame = im if im.mode in ("1", "L", "LA", "I", "I;16", "P", "RGB", "RGBA") else im.convert("RGB")
            frame.save(target, "PNG")
    except (OSError, ValueError, EOFError, Image.DecompressionBombError) as exc:
        raise RunnerError(EXIT_BAD_INPUT, "IMAGE_UNREADABLE", f"图片文件为空或已损坏 ({exc})") from None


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
    """The vision endpoint, configured only when a page needs it."""

    def __init__(self, config, events):
        self.config = config
        self.events = events
        self.endpoint = None
        options = config.get("options") if isinstance(config.get("options"), dict) else {}
        tokens = options.get("max_tokens")
        self.max_tokens = tokens if isinstance(tokens, int) and tokens > 0 else 8192

    def read(self, image_path, mime, number):
        if self.endpoint is None:
            self.endpoint = model_http.Endpoint(self.config.get("vlm"), "vision")
        data = pathlib.Path(image_path).read_bytes()
        return model_http.call_with_retries(
            lambda: model_http.chat_with_image(self.endpoint, PROMPT, data, mime, self.max_tokens),
            lambda reason: self.events.emit("page_retry", page=number, reason=reason))


def transcribe(args, config, folder, events):
    source = pathlib.Path(args.input)
    suffix = source.suffix.lower()
    options = config.get("options") if isinstance(config.get("options"), dict) else {}
    dpi = options.get("dpi")
    dpi = min(max(dpi, 72), 600) if isinstance(dpi, int) else 200
    selection = parse_page_selection(args.pages)
    vision = Vision(config, events)

    if suffix == ".pdf":
        texts = pdf_page_texts(source)
        numbers = [n for n in range(1, len(texts) + 1) if selection is None or n in selection]
        events.emit("render_done", total=len(numbers), total_pages=len(texts))
    elif suffix in IMAGE_TYPES:
        check_image(source)
        texts, numbers = None, [1]
        events.emit("render_done", total=1)
    else:
        raise RunnerError(EXIT_BAD_INPUT, "UNSUPPORTED_INPUT", f"not a PDF or image: {source.name}")

    total = len(numbers)
    tokens = 0
    pages = []
    for number in numbers:
        cached = folder.cached_page(number)
        if cached is not None:
            pages.append(cached)
            events.emit("page_done", page=number, total=total, elapsed_ms=0, cached=True)
            continue
        events.emit("page_started", page=number, total=total)
        started = time.monotonic()
        used = 0
        if texts is not None:
            image = render_page(source, number, dpi, folder)
            text = texts[number - 1]
            if len("".join(text.split())) >= MIN_TEXT_CHARS:
                blocks = text_layer_blocks(text)
            else:
                markdown, used = vision.read(image, "image/png", number)
                blocks = markdown_blocks(markdown)
        elif IMAGE_TYPES[suffix] == "image/tiff":
            image = folder.pages_dir / "page_0001.png"
            tiff_to_png(source, image)
            markdown, used = vision.read(image, "image/png", number)
            blocks = markdown_blocks(markdown)
        else:
            image = folder.pages_dir / f"page_0001{suffix}"
            shutil.copyfile(source, image)
            markdown, used = vision.read(image, IMAGE_TYPES[suffix], number)
            blocks = markdown_blocks(markdown)
        tokens += used
        width, height = image_size(image)
        page = page_record(number, blocks, width, height, str(image.relative_to(folder.path)))
        folder.store_page(page)
        pages.append(page)
        events.emit("page_done", page=number, total=total, elapsed_ms=int((time.monotonic() - started) * 1000),
                    total_tokens=used or None)
    return pages


if __name__ == "__main__":
    sys.exit(main("vlm-scan-transcription", "Transcribe a PDF or an image", transcribe))
