"""What the transcription runners under ``engines/`` share.

Every runner is started by the application as

    python3 RUNNER --input FILE --output RUN_FOLDER --config-stdin --event-stream
                   [--sheets-json FILE] [--resume] [--pages SPEC]

in the data root. Standard input holds one JSON object, the batch's runner
configuration (``vlm`` and ``asr`` endpoints with their keys, ``options``,
``case_id``, ``security_level``); nothing of it is ever printed, and the
keys it holds are masked in every event, message and file the runner
writes (``core.basics.secret_mask``). With
``--event-stream`` the runner prints one JSON object a line on standard
output: ``render_done`` (``total``), ``page_started`` / ``page_done``
(``page``, ``total``, ``elapsed_ms``, ``total_tokens``), ``page_retry``
(``page``, ``reason``), ``error`` (``error_category``, ``code``,
``message``) and ``qa_completed`` (``status``).

Run folder, written by the runner:
- ``qa_report.json``: written first with ``run_config.input`` (the absolute
  input path), ``run_config.input_sha256`` (the SHA-256 of its content, read
  from the file at the start of the run) and ``status`` "running", so the
  application can tell whose interrupted run a folder holds; rewritten at
  the end with the outcome;
- ``pages/``: one cache file per finished page (``page_0001.json``), reused
  with ``--resume`` only while the input's content has the digest recorded,
  and the page images;
- ``pages.jsonl``: one object per page: ``page``, ``width``, ``height``,
  ``image`` (relative to the run folder, or null), ``label``, and
  ``moderation_fallback`` true on a page that the vision service refused in
  its content check and the local OCR read instead (ingest queues it for
  checking);
- ``document.md``: the transcription as Markdown;
- ``blocks.jsonl``: one object per block: ``page``, ``block_index``,
  ``block_type``, ``text``, ``markdown``, ``bbox`` ([x1, y1, x2, y2] or
  null), ``section_key``, ``start_ms``, ``end_ms``. Removed when a run
  starts and written last, atomically: its presence means the run finished.

Exit codes: 0 finished; 1 an unexpected failure of the runner; 2 bad
command line; 3 the input cannot be read (missing, no read permission,
damaged, or a program reading it passed its time or memory bound:
TOOL_LIMIT, core/intake/bounded_tool.py); 4 no endpoint configured; 5
network failure (category NETWORK_ERROR); 6 key refused or model unknown
(AUTH_OR_MODEL_ERROR); 7 the vision service refused a page in its content
check and it was not read locally (CONTENT_MODERATION); 8 the run folder
cannot be written (a full disk: OUTPUT_UNWRITABLE, "无法写入运行文件夹
{folder} ({reason})"). A
failed run keeps its finished pages' caches for a resumed run, emits
``error`` and prints one line on standard error (core/errors.py), never a
traceback.
"""

import os
import struct
import sys
import time

# No json and no re on the way to a text file's run: importing them costs a
# runner start more than a small file's work (re is imported where a
# pattern is used).
from core.basics import errors, jsonlite as json, secret_mask
from core.basics.quick_args import parse_with
from core.basics.registry import help_formatter
from core.basics.sha import file_sha256

# Until main() knows its input, an error while a runner loads is one line too.
errors.install()

EXIT_FAILED = 1
EXIT_BAD_INPUT = 3
EXIT_NOT_CONFIGURED = 4
EXIT_NETWORK = 5
EXIT_AUTH_OR_MODEL = 6
EXIT_CONTENT_MODERATION = 7
EXIT_OUTPUT_UNWRITABLE = errors.EXIT_OUTPUT_UNWRITABLE
# Bytes a check of the run folder writes: more than a file system's slack.
WRITE_PROBE_BYTES = 64 * 1024


class RunnerError(Exception):
    """Ends the run with an exit code, a failure category and a message."""

    def __init__(self, exit_code, category, message):
        super().__init__(message)
        self.exit_code = exit_code
        self.category = category
        self.message = message


def declare_args(parser):
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--sheets-json")
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--pages")


def parse_args(description, argv=None):
    def argparser():
        import argparse

        return argparse.ArgumentParser(description=description, formatter_class=help_formatter)

    return parse_with(declare_args, sys.argv[1:] if argv is None else argv, argparser)


def read_config(args):
    if not args.config_stdin:
        return {}
    text = sys.stdin.read()
    if not text.strip():
        return {}
    try:
        value = json.loads(text)
    except ValueError as exc:
        raise RunnerError(2, "BAD_CONFIG", f"configuration on standard input is not JSON ({exc.msg})") from None
    if not isinstance(value, dict):
        raise RunnerError(2, "BAD_CONFIG", "configuration on standard input must be a JSON object")
    secret_mask.guard_output(value)
    return value


class Events:
    def __init__(self, enabled):
        self.enabled = enabled

    def emit(self, event, **fields):
        if not self.enabled:
            return
        line = {"event": event}
        line.update({k: v for k, v in fields.items() if v is not None})
        sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def parse_page_selection(spec):
    """"1-3,5" -> {1, 2, 3, 5}; None for no selection (blank or "all")."""
    if spec is None or not spec.strip() or spec.strip().lower() == "all":
        return None
    import re

    pages = set()
    for part in spec.split(","):
        part = part.strip()
        m = re.fullmatch(r"(\d+)\s*(?:-\s*(\d+))?", part)
        if not m:
            raise RunnerError(EXIT_BAD_INPUT, "BAD_PAGES", f"page selection not understood: {spec.strip()!r}")
        first = int(m.group(1))
        last = int(m.group(2) or first)
        if first < 1 or last < first or last - first > 100000:
            raise RunnerError(EXIT_BAD_INPUT, "BAD_PAGES", f"page selection not understood: {spec.strip()!r}")
        pages.update(range(first, last + 1))
    return pages


def block(text, markdown=None, block_type="paragraph", bbox=None, section_key=None, start_ms=None, end_ms=None):
    return {
        "block_type": block_type,
        "text": text,
        "markdown": markdown if markdown is not None else text,
        "bbox": bbox,
        "section_key": section_key,
        "start_ms": start_ms,
        "end_ms": end_ms,
    }


_TABLE_RULE = r"^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?$"


def markdown_blocks(markdown):
    """Splits Markdown into blocks at blank lines: headings, tables, lists
    and paragraphs, each with its plain text."""
    import re

    out = []
    for chunk in re.split(r"\n\s*\n", markdown.replace("\r\n", "\n")):
        chunk = chunk.strip("\n")
        if chunk.strip():
            out.append(markdown_block(chunk))
    return out


def markdown_block(chunk):
    """The block of one Markdown chunk that holds no blank line."""
    import re

    lines = chunk.split("\n")
    first = lines[0].lstrip()
    if first.startswith("#"):
        kind, text = "heading", "\n".join(l.lstrip("#").strip() for l in lines)
    elif all(l.strip().startswith("|") for l in lines):
        kind = "table"
        rows = [l for l in lines if not re.match(_TABLE_RULE, l.strip())]
        text = "\n".join(" ".join(c.strip() for c in r.strip().strip("|").split("|")) for r in rows)
    elif re.match(r"^([-*+]|\d+[.)])\s", first):
        kind, text = "list", "\n".join(re.sub(r"^\s*([-*+]|\d+[.)])\s+", "", l) for l in lines)
    else:
        kind, text = "paragraph", chunk.strip()
    return block(text.strip(), chunk.strip(), kind)


def image_size(path):
    """(width, height) of a PNG or JPEG file; (0, 0) when unknown."""
    try:
        with open(path, "rb") as f:
            head = f.read(32)
            if head[:8] == b"\x89PNG\r\n\x1a\n" and len(head) >= 24:
                return struct.unpack(">II", head[16:24])
            if head[:2] == b"\xff\xd8":
                f.seek(2)
                while True:
                    marker = f.read(4)
                    if len(marker) < 4 or marker[0] != 0xFF:
                        return (0, 0)
                    length = struct.unpack(">H", marker[2:4])[0]
                    if marker[1] in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
                        data = f.read(5)
                        height, width = struct.unpack(">HH", data[1:5])
                        return (width, height)
                    f.seek(length - 2, os.SEEK_CUR)
    except (OSError, struct.error):
        pass
    return (0, 0)


def _encode_line(value):
    return json.dumps(value, ensure_ascii=False)


class BlockSpool:
    """The blocks of one page kept in a file while they are made, so that a
    long input never holds them all in memory. Stands in a page record in
    place of its list of blocks: iterating reads them back one at a time."""

    def __init__(self, path, place):
        self.path = path
        self.place = place
        self.count = 0
        with errors.writing(place):
            self._file = open(self.path, "w", encoding="utf-8")

    def append(self, b):
        with errors.writing(self.place):
            self._file.write(_encode_line(b) + "\n")
        self.count += 1

    def close(self):
        with errors.writing(self.place):
            self._file.close()

    def __len__(self):
        return self.count

    def __iter__(self):
        with open(self.path, encoding="utf-8") as f:
            for line in f:
                yield json.loads(line)


def input_digest(path):
    """SHA-256 of the input's content, read from the file itself, or None."""
    try:
        return file_sha256(path)[0]
    except OSError:
        return None


class RunFolder:
    """The run folder of one input and its files (see the module text)."""

    def __init__(self, output, source, runner, resume):
        self.path = output  # paths are texts: pathlib costs every start more than it saves
        self.source = source
        self.runner = runner
        self.resume = resume
        self.pages_dir = os.path.join(output, "pages")
        # What a failed write names: "无法写入运行文件夹 … (reason)".
        self.place = "运行文件夹 " + os.path.abspath(output)

    def writing(self):
        """``with folder.writing():`` names a failed write as this folder's."""
        return errors.writing(self.place)

    def check_writable(self):
        """Raises WriteFailed when the folder takes no more data (a full
        disk): asked when an outside tool writing here failed, so that a full
        disk is never blamed on the input."""
        probe = os.path.join(self.pages_dir, f".probe-{os.getpid()}")
        with self.writing():
            try:
                fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
                try:
                    errors.write_all(fd, bytes(WRITE_PROBE_BYTES))
                    os.fsync(fd)
                finally:
                    os.close(fd)
            finally:
                try:
                    os.unlink(probe)
                except FileNotFoundError:
                    pass

    def start(self, extra=None):
        with self.writing():
            self._start(extra)

    def _start(self, extra):
        os.makedirs(self.pages_dir, exist_ok=True)
        try:
            os.unlink(os.path.join(self.path, "blocks.jsonl"))
        except FileNotFoundError:
            pass
        digest = input_digest(self.source)
        # A page read from another version of the input is never reused. Size
        # and time cannot tell: a copy that keeps times gives a changed file
        # of the same size the time of the version the pages were read from.
        if not self.resume or digest is None or self.earlier_digest() != digest:
            self.resume = False
            for entry in os.scandir(self.pages_dir):
                if entry.name.startswith("page_") and entry.name.endswith(".json"):
                    os.unlink(entry.path)
        self.config = {"input": os.path.abspath(self.source), "input_sha256": digest, "runner": self.runner}
        self.config.update(extra or {})
        self.write_report("running")

    def earlier_digest(self):
        """The input digest of the run that left the folder, or None."""
        try:
            with open(os.path.join(self.path, "qa_report.json"), encoding="utf-8") as f:
                config = json.load(f).get("run_config")
        except (OSError, ValueError, AttributeError):
            return None
        return config.get("input_sha256") if isinstance(config, dict) else None

    def write_report(self, status, **fields):
        report = {"run_config": self.config, "status": status}
        report.update(fields)
        self._write_atomic("qa_report.json", json.dumps(report, ensure_ascii=False, indent=2) + "\n")

    def cached_page(self, number):
        if not self.resume:
            return None
        try:
            with open(os.path.join(self.pages_dir, f"page_{number:04d}.json"), encoding="utf-8") as f:
                page = json.load(f)
        except (OSError, ValueError):
            return None
        return page if isinstance(page, dict) and isinstance(page.get("blocks"), list) else None

    def store_page(self, page):
        text = json.dumps(page, ensure_ascii=False)
        self._write_atomic(f"pages/page_{page['page']:04d}.json", text)

    def spool(self, number):
        """A BlockSpool for page ``number`` in the run folder."""
        return BlockSpool(os.path.join(self.path, f"page_{number:04d}.spool.jsonl"), self.place)

    def finish(self, pages, **report):
        """Writes document.md, pages.jsonl and the report, then blocks.jsonl
        last; blocks are written as they are read, never joined in memory."""
        with self.writing():
            self._finish(pages, report)

    def _finish(self, pages, report):
        pages = sorted(pages, key=lambda p: p["page"])
        blocks_tmp = os.path.join(self.path, "blocks.jsonl.tmp")
        markdown_tmp = os.path.join(self.path, "document.md.tmp")
        count = 0
        with open(markdown_tmp, "w", encoding="utf-8") as md, open(blocks_tmp, "w", encoding="utf-8") as out:
            separator = ""
            for p in pages:
                for index, b in enumerate(p["blocks"]):
                    if b.get("markdown"):
                        md.write(separator)
                        md.write(b["markdown"])
                        separator = "\n\n"
                    row = {"page": p["page"], "block_index": index}
                    row.update(b)
                    out.write(_encode_line(row) + "\n")
                    count += 1
            md.write("\n")
        os.replace(markdown_tmp, os.path.join(self.path, "document.md"))
        page_lines = [json.dumps(page_line(p), ensure_ascii=False) for p in pages]
        self._write_atomic("pages.jsonl", "".join(l + "\n" for l in page_lines))
        self.write_report("done", pages=len(pages), blocks=count, **report)
        os.replace(blocks_tmp, os.path.join(self.path, "blocks.jsonl"))
        for p in pages:
            if isinstance(p["blocks"], BlockSpool):
                try:
                    os.unlink(p["blocks"].path)
                except FileNotFoundError:
                    pass

    def _write_atomic(self, name, text):
        target = os.path.join(self.path, name)
        tmp = target + ".tmp"
        with self.writing():
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(secret_mask.mask(text))
            os.replace(tmp, target)


def page_line(page):
    """The line of a page record in pages.jsonl."""
    line = {k: page.get(k) for k in ("page", "width", "height", "image", "label")}
    if page.get("moderation_fallback") is True:
        line["moderation_fallback"] = True
    return line


def page_record(number, blocks, width=0, height=0, image=None, label=None):
    return {"page": number, "width": width, "height": height, "image": image, "label": label, "blocks": blocks}


def check_input(path):
    """Fails unless ``path`` is a regular file that can be opened for reading."""
    if not os.path.isfile(path):
        raise RunnerError(EXIT_BAD_INPUT, "INPUT_MISSING", f"找不到要解析的文件: {os.path.basename(path)}")
    with open(path, "rb"):
        pass


def fail(events, folder, exc):
    """Reports a failed run (event, report, one line on standard error);
    its exit code."""
    events.emit("error", error_category=exc.category, code=exc.category, message=exc.message)
    try:
        folder.write_report("failed", error_category=exc.category, message=exc.message)
    except (OSError, AttributeError):
        pass
    print(exc.message, file=sys.stderr)
    return exc.exit_code


def main(runner, description, transcribe, argv=None):
    """Runs ``transcribe(args, config, folder, events)`` -> list of page
    records, writes the run folder and returns the exit code. Whatever goes
    wrong ends as one line on standard error, never a traceback."""
    args = parse_args(description, argv)
    errors.install(args.input)
    events = Events(args.event_stream)
    folder = RunFolder(args.output, args.input, runner, args.resume)
    try:
        config = read_config(args)
        check_input(args.input)
        folder.start({"pages": args.pages})
        started = time.monotonic()
        pages = transcribe(args, config, folder, events)
        folder.finish(pages, elapsed_ms=int((time.monotonic() - started) * 1000))
        events.emit("qa_completed", status="done", total=len(pages))
        return 0
    except RunnerError as exc:
        return fail(events, folder, exc)
    except Exception as exc:  # noqa: BLE001 - the guard: one clean line for anything else
        category, message = errors.describe(exc, args.input, (folder.path, folder.place))
        code = {"ENGINE_ERROR": EXIT_FAILED, "MODULE_MISSING": EXIT_FAILED,
                "OUTPUT_UNWRITABLE": EXIT_OUTPUT_UNWRITABLE}.get(category, EXIT_BAD_INPUT)
        return fail(events, folder, RunnerError(code, category, message))
