"""Starts each of the document engine's entry points as the application and
the runners start them, by module name from the data root or by path from
another folder, with a harmless call: each must load all that it imports at
its start and answer as it does. Prints each fault; exits 1 when there is
one.

    python3 -B tests/tools/engine_entries.py [ROOT]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "entry-check", "version": "1"}}}) + "\n"
SCAN = "engines/vlm-scan-transcription/scripts/"

# (what, arguments after the interpreter ({root}, {tmp} filled in), standard
# input, exit status, text the output must hold)
CASES = [
    ("the engine's command line", ["-m", "core.cli", "--help"], "", 0, "SUBCOMMAND"),
    ("a sub-command's help", ["-m", "core.cli", "redact-scan", "--help"], "", 0, "--case-id"),
    ("the chat agent", ["-m", "core.chat_agent"], "", 2, "usage: python3 -m core.chat_agent --config-stdin"),
    ("the model probe", ["{root}/core/model_probe.py"], '{"action": "none"}', 2, "model_probe: unknown action"),
    ("the MCP server over standard input", ["{root}/core/mcp_server.py", "--db", "{tmp}/vault.db"], INITIALIZE, 0,
     '"serverInfo"'),
    ("the MCP server's refusal", ["{root}/core/mcp_server.py"], "", 2, "mcp_server: "),
    ("the Word writer", ["{root}/core/legal_docx.py", "--help"], "", 0, "--meeting-minutes-stdin"),
    ("the live worker", ["{root}/core/court_live_worker.py", "--acoustic-dir", "{tmp}", "--db-path",
                         "{tmp}/vault.db", "--case-id", "c1", "--session-mode", "court"], "", 0, ""),
    ("the queries", ["{root}/core/query.py"], "", 0, ""),
    ("the embedder", ["{root}/core/semantic.py"], "", 0, ""),
    ("the redaction dictionary", ["{root}/core/redaction.py"], "", 0, ""),
    ("the hot-word matching", ["{root}/core/court_phonetics.py"], "", 0, ""),
    ("the archive unpacking", ["{root}/core/zip_extract.py"], "", 0, ""),
    ("the scan runner", ["{root}/" + SCAN + "runner.py", "--help"], "", 0, "usage: runner.py"),
    ("the local OCR script", ["{root}/" + SCAN + "local_ocr.py", "--help"], "", 0, "usage: local_ocr.py"),
    ("the media runner", ["{root}/engines/media-transcription/scripts/media_runner.py", "--help"], "", 0,
     "usage: media_runner.py"),
    ("the office runner", ["{root}/engines/office-parsing/scripts/office_runner.py", "--help"], "", 0,
     "usage: office_runner.py"),
]


def run(case, root, tmp):
    what, args, stdin, status, text = case
    args = [a.format(root=root, tmp=tmp) for a in args]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONUTF8="1", PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1")
    # By module name from the data root, as the application runs core.cli;
    # by path from elsewhere, as it runs the scripts.
    cwd = root if args[0] == "-m" else tmp
    try:
        done = subprocess.run([sys.executable, *args], input=stdin, capture_output=True, text=True, cwd=cwd,
                              env=env, timeout=60)
    except subprocess.TimeoutExpired:
        return f"{what}: {' '.join(args)} did not end within 60 s"
    output = done.stdout + done.stderr
    if done.returncode != status or text not in output:
        return (f"{what}: {' '.join(args)} ended with {done.returncode} (want {status}) and printed:\n"
                + "\n".join("    " + line for line in output.splitlines()[-15:]))
    return None


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]).resolve()
    with tempfile.TemporaryDirectory() as tmp:
        faults = [f for f in (run(case, str(root), tmp) for case in CASES) if f]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
