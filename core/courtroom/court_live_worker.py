"""Live speech worker of a courtroom session.

Run by path: court_live_worker.py --acoustic-dir DIR --db-path DB --case-id ID
--session-mode court|meeting [--llm-base-url URL --llm-model NAME].

Standard input carries framed packets: "TSPC", a type byte, three zero bytes,
the payload length (unsigned 32-bit little-endian) and the payload. Types:
1 audio (float32 LE mono 16 kHz), 2 pause, 3 speech configuration
({"speech": {api_key, base_url, model, provider} or null, "speech_refusal":
text or null}), 4 speaker role, 5 reassign utterance, 6 hot-words, 9 end.
A bad header or a payload over 1 MiB prints an "error" line and exits 2.

Standard output carries one JSON object a line, its "kind" one of:
  ready       {"session_mode", "speech_enabled", "speech_refusal", "llm_enabled", "hotword_count"}
  utterance   {"utterance_id", "speaker_id", "start_ms", "end_ms", "text", "raw_text", "hotword_hits"}
  speaker_role {"speaker_id", "label", "role_category"}
  reassigned  {"utterance_id", "target_speaker_id", "label", "role_category"}
  hotwords    {"count"}
  paused      {}
  warning     {"message"}
  error       {"message"}
Audio is kept in memory only; nothing is written to disk. After end of input
(or end of stream) the worker exits within 400 ms, dropping unsent speech.
"""

import json
import os
import sqlite3
import struct
import sys
import threading
import collections
import io
import urllib.parse
import wave

from core.basics.vault import check_companions
from core.courtroom import court_phonetics

MAGIC = b"TSPC"
MAX_PAYLOAD = 1 << 20
RATE = 16000
SILENCE_RMS = 0.01
SILENCE_END_MS = 600
MAX_UTTERANCE_MS = 15000
MAX_PENDING = 4

_out_lock = threading.Lock()


def emit(kind, **fields):
    fields["kind"] = kind
    line = json.dumps(fields, ensure_ascii=False, sort_keys=True)
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        key = argv[i]
        if not key.startswith("--") or i + 1 >= len(argv):
            raise SystemExit(f"bad argument: {key}")
        opts[key[2:]] = argv[i + 1]
        i += 2
    for need in ("acoustic-dir", "db-path", "case-id", "session-mode"):
        if need not in opts:
            raise SystemExit(f"missing --{need}")
    return opts


def load_hotwords(db_path, case_id):
    """The case's custom hot-words, read through a read-only connection."""
    try:
        check_companions(db_path)
        uri = "file:" + urllib.parse.quote(os.path.abspath(db_path)) + "?mode=ro"
        conn = sqlite3.connect(uri, uri=True, timeout=2)
        try:
            row = conn.execute("SELECT custom_hotwords_json FROM cases WHERE id = ?", (case_id,)).fetchone()
        finally:
            conn.close()
        words = json.loads(row[0]) if row else []
        return court_phonetics.clean_hotwords(words if isinstance(words, list) else [])
    except (sqlite3.Error, ValueError, TypeError):
        return []


def read_exact(stream, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = stream.read(n - len(buf))
        if not chunk:
            return None if not buf else bytes(buf)
        buf += chunk
    return bytes(buf)


def read_packet(stream):
    """(type, payload), None at end of stream; ValueError when malformed."""
    header = read_exact(stream, 12)
    if header is None:
        return None
    if len(header) < 12 or header[:4] != MAGIC or header[5:8] != b"\0\0\0":
        raise ValueError("bad packet header")
    length = struct.unpack("<I", header[8:12])[0]
    if length > MAX_PAYLOAD:
        raise ValueError("packet payload too large")
    payload = read_exact(stream, length) if length else b""
    if payload is None or len(payload) < length:
        raise ValueError("truncated packet")
    return header[4], payload


def wav_bytes(samples):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples),
                                  *(max(-32768, min(32767, int(s * 32767))) for s in samples)))
    return out.getvalue()


class Segmenter:
    """Cuts 100 ms chunks into utterances: one ends after 600 ms of silence
    or when it reaches 15 s."""

    def __init__(self, on_utterance):
        self.on_utterance = on_utterance
        self.samples = []
        self.start = None
        self.silent_ms = 0
        self.clock_ms = 0

    def feed(self, chunk):
        ms = len(chunk) * 1000 // RATE
        rms = (sum(s * s for s in chunk) / len(chunk)) ** 0.5 if chunk else 0.0
        if self.start is None:
            if rms >= SILENCE_RMS:
                self.start = self.clock_ms
                self.samples = list(chunk)
                self.silent_ms = 0
        else:
            self.samples.extend(chunk)
            self.silent_ms = self.silent_ms + ms if rms < SILENCE_RMS else 0
            if self.silent_ms >= SILENCE_END_MS or len(self.samples) * 1000 // RATE >= MAX_UTTERANCE_MS:
                self.flush(trim_ms=self.silent_ms)
        self.clock_ms += ms

    def flush(self, trim_ms=0):
        if self.start is None:
            return
        keep = len(self.samples) - trim_ms * RATE // 1000
        speech = self.samples[:max(0, keep)]
        start = self.start
        self.samples, self.start, self.silent_ms = [], None, 0
        if speech:
            self.on_utterance(start, start + len(speech) * 1000 // RATE, speech)


class Transcriber:
    """Uploads utterances one at a time on a thread of its own; at most four
    wait, the oldest dropped (with a warning) when a fifth comes."""

    def __init__(self, speech, llm, hotwords):
        self.speech = speech
        self.llm = llm
        self.hotwords = hotwords
        self.pending = collections.deque()
        self.cv = threading.Condition()
        self.count = 0
        threading.Thread(target=self.run, daemon=True).start()

    def submit(self, start_ms, end_ms, samples):
        with self.cv:
            self.count += 1
            if len(self.pending) >= MAX_PENDING:
                dropped = self.pending.popleft()
                emit("warning", message=f"speech service too slow: utterance {dropped[0]} dropped")
            self.pending.append((f"u-{self.count}", start_ms, end_ms, samples))
            self.cv.notify()

    def run(self):
        while True:
            with self.cv:
                while not self.pending:
                    self.cv.wait()
                item = self.pending.popleft()
            self.transcribe(*item)

    def transcribe(self, utterance_id, start_ms, end_ms, samples):
        from core.models import model_http
        from core.intake.transcribe import RunnerError
        words = list(self.hotwords)
        try:
            answer = model_http.transcribe_audio(self.speech, utterance_id + ".wav", wav_bytes(samples),
                                                 "audio/wav", timeout=60,
                                                 prompt=court_phonetics.build_prompt(words))
        except RunnerError as e:
            emit("warning", message=f"transcription of {utterance_id} failed: {e.message}")
            return
        raw = str((answer or {}).get("text") or "").strip() if isinstance(answer, dict) else ""
        if not raw:
            return
        text = self.correct(raw, words)
        emit("utterance", utterance_id=utterance_id, speaker_id="S1", start_ms=start_ms, end_ms=end_ms,
             text=text, raw_text=raw, hotword_hits=court_phonetics.find_hotword_hits(text, words))

    def correct(self, raw, words):
        if not self.llm:
            return raw
        from core.models import model_http
        from core.intake.transcribe import RunnerError
        prompt = ("Correct obvious speech-recognition errors in this courtroom utterance. "
                  "Answer with the corrected text only.")
        if words:
            prompt += " Terms of the case: " + court_phonetics.build_prompt(words)
        try:
            answer = model_http.chat_completion(self.llm, [{"role": "system", "content": prompt},
                                                           {"role": "user", "content": raw}],
                                                temperature=0.0, timeout=30)
            return answer.text.strip() or raw
        except RunnerError:
            return raw


def speech_endpoint(config):
    from core.models import model_http
    from core.intake.transcribe import RunnerError
    section = config.get("speech") if isinstance(config, dict) else None
    refusal = config.get("speech_refusal") if isinstance(config, dict) else None
    if not isinstance(section, dict):
        return None, refusal if isinstance(refusal, str) else "no speech endpoint is configured"
    try:
        return model_http.Endpoint(section, "speech"), None
    except RunnerError as e:
        return None, e.message


def llm_endpoint(opts):
    if not opts.get("llm-base-url") or not opts.get("llm-model"):
        return None
    from core.models import model_http
    from core.intake.transcribe import RunnerError
    try:
        return model_http.chat_endpoint({"base_url": opts["llm-base-url"], "model": opts["llm-model"]})
    except RunnerError:
        return None


def json_payload(payload):
    try:
        value = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def main(argv):
    opts = parse_args(argv)
    hotwords = load_hotwords(opts["db-path"], opts["case-id"])
    llm = llm_endpoint(opts)
    stream = sys.stdin.buffer
    transcriber = None
    segmenter = None
    started = False

    def start(config):
        nonlocal transcriber, segmenter, started
        speech, refusal = speech_endpoint(config)
        if speech:
            transcriber = Transcriber(speech, llm, hotwords)
            segmenter = Segmenter(transcriber.submit)
        started = True
        emit("ready", session_mode=opts["session-mode"], speech_enabled=speech is not None,
             speech_refusal=refusal, llm_enabled=llm is not None, hotword_count=len(hotwords))

    while True:
        try:
            packet = read_packet(stream)
        except ValueError as e:
            emit("error", message=str(e))
            return 2
        if packet is None:
            return 0
        kind, payload = packet
        if kind == 3:
            if not started:
                start(json_payload(payload) or {})
            payload = None
            continue
        if not started:
            start({})
        if kind == 1:
            if segmenter and len(payload) % 4 == 0:
                segmenter.feed(struct.unpack("<%df" % (len(payload) // 4), payload))
        elif kind == 2:
            if segmenter:
                segmenter.flush()
            emit("paused")
        elif kind == 4:
            v = json_payload(payload) or {}
            emit("speaker_role", speaker_id=str(v.get("speaker_id", "")), label=str(v.get("label", "")),
                 role_category=str(v.get("role_category", "")))
        elif kind == 5:
            v = json_payload(payload) or {}
            emit("reassigned", utterance_id=str(v.get("utterance_id", "")),
                 target_speaker_id=str(v.get("target_speaker_id", "")), label=str(v.get("label", "")),
                 role_category=str(v.get("role_category", "")))
        elif kind == 6:
            v = json_payload(payload) or {}
            words = v.get("custom_hotwords")
            hotwords[:] = court_phonetics.clean_hotwords(words if isinstance(words, list) else [])
            if transcriber:
                transcriber.hotwords = list(hotwords)
            emit("hotwords", count=len(hotwords))
        elif kind == 9:
            return 0
