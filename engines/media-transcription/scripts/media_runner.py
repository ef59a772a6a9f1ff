"""Media runner: transcribes audio and video through a speech service.

Command line (see core/intake/transcribe.py for the run folder and the events):

    python3 media_runner.py --input FILE --output RUN_FOLDER --config-stdin --event-stream
                            [--resume] [--pages SPEC]

Input: mp3, wav, m4a, aac, flac, ogg, opus, amr, wma, mp4, mov, mkv, avi,
webm, m4v. Standard input: the runner configuration; read here: ``asr``
(``base_url``, ``api_key``, ``model``), an OpenAI-compatible transcription
service (``POST {base_url}/audio/transcriptions``, multipart upload of the
file, ``response_format`` verbose_json). Without one the run fails with exit
code 4 and says so. The transcript is one page; each timed segment of the
answer becomes a block with its start and end in milliseconds (the whole
text as paragraphs when the service gives no segments). Exit codes as in
core/intake/transcribe.py: 5 when the service cannot be reached, 6 when it refuses
the key or the model.
"""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))

from core.intake.transcribe import EXIT_BAD_INPUT, RunnerError, block, main, markdown_blocks, page_record  # noqa: E402
from core.models import model_http  # noqa: E402

MEDIA_TYPES = {
    ".mp3": "audio/mpeg", ".wav": "audio/wav", ".m4a": "audio/mp4", ".aac": "audio/aac", ".flac": "audio/flac",
    ".ogg": "audio/ogg", ".opus": "audio/opus", ".amr": "audio/amr", ".wma": "audio/x-ms-wma",
    ".mp4": "video/mp4", ".mov": "video/quicktime", ".mkv": "video/x-matroska", ".avi": "video/x-msvideo",
    ".webm": "video/webm", ".m4v": "video/x-m4v",
}
# Most hosted transcription services refuse larger uploads.
MAX_UPLOAD_BYTES = 200 * 1024 * 1024


def clock(ms):
    seconds = ms // 1000
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def segment_blocks(answer):
    segments = answer.get("segments") if isinstance(answer, dict) else None
    blocks = []
    if isinstance(segments, list):
        for seg in segments:
            if not isinstance(seg, dict) or not str(seg.get("text", "")).strip():
                continue
            text = str(seg["text"]).strip()
            start = int(float(seg.get("start") or 0) * 1000)
            end = int(float(seg.get("end") or 0) * 1000)
            blocks.append(block(text, f"**[{clock(start)}]** {text}", "segment", start_ms=start, end_ms=end))
    if not blocks:
        text = str(answer.get("text", "") if isinstance(answer, dict) else "").strip()
        blocks = markdown_blocks(text)
    return blocks


def transcribe(args, config, folder, events):
    source = pathlib.Path(args.input)
    mime = MEDIA_TYPES.get(source.suffix.lower())
    if mime is None:
        raise RunnerError(EXIT_BAD_INPUT, "UNSUPPORTED_INPUT", f"not an audio or video file: {source.name}")
    endpoint = model_http.Endpoint(config.get("asr"), "speech")
    if source.stat().st_size > MAX_UPLOAD_BYTES:
        raise RunnerError(EXIT_BAD_INPUT, "FILE_TOO_LARGE", f"{source.name} is larger than 200 MiB")
    cached = folder.cached_page(1)
    if cached is not None:
        events.emit("page_done", page=1, total=1, elapsed_ms=0, cached=True)
        return [cached]
    events.emit("page_started", page=1, total=1)
    started = time.monotonic()
    data = source.read_bytes()
    answer = model_http.call_with_retries(
        lambda: model_http.transcribe_audio(endpoint, source.name, data, mime),
        lambda reason: events.emit("page_retry", page=1, reason=reason))
    page = page_record(1, segment_blocks(answer))
    folder.store_page(page)
    events.emit("page_done", page=1, total=1, elapsed_ms=int((time.monotonic() - started) * 1000))
    return [page]


if __name__ == "__main__":
    sys.exit(main("media-transcription", "Transcribe audio or video", transcribe))
