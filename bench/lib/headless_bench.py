"""What the import benchmarks share: an optimised build of the headless
driver, a data root holding a copy of the engine, and one batch import
timed through the real command path (`start_batch_import`)."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

from measure import children_cpu  # noqa: F401 (part of this module's interface)

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_driver():
    """Builds tessorin-headless in the optimised build folder; its path."""
    build = pathlib.Path(os.environ.get("TESSORIN_BUILD", ROOT / "build-release"))
    env = dict(os.environ, TESSORIN_BUILD=str(build), BUILD_TYPE=os.environ.get("BUILD_TYPE", "Release"))
    env.setdefault("TESSORIN_JOBS", "3")
    subprocess.run([str(ROOT / "scripts" / "build"), "tessorin-headless"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return build / "tessorin-headless"


def engine_env(data_root):
    """The driver's environment: the data root, a home inside it, the system
    interpreter first on PATH, and byte-code caches allowed as on a user's
    machine."""
    env = dict(os.environ)
    env.pop("TESSORIN_DB_PATH", None)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["TESSORIN_VAULT_ROOT"] = str(data_root)
    env["HOME"] = str(data_root / "home")
    env["PATH"] = "/usr/bin:" + env.get("PATH", "")
    # Diagnostics uploads go to a closed port on loopback.
    env["TS_API_BASE_URL"] = env["TS_CN_API_BASE_URL"] = "http://127.0.0.1:9"
    return env


def new_data_root():
    """A temporary data root holding a copy of core/ and engines/."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="tessorin-bench-"))
    ignore = shutil.ignore_patterns("__pycache__")
    shutil.copytree(ROOT / "core", root / "core", ignore=ignore)
    shutil.copytree(ROOT / "engines", root / "engines", ignore=ignore)
    (root / "home").mkdir()
    return root


def timed_batch(driver, data_root, paths, local_endpoint=False):
    """Creates a case and imports `paths` in one batch; (seconds from the
    start command to the final event, the final event, every event, the
    processor seconds of the driver and its engine processes). With
    `local_endpoint` a local model profile (nothing listens there) is made
    active first, which a batch of PDFs needs to start."""
    cpu_before = children_cpu()
    proc = subprocess.Popen([str(driver)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=engine_env(data_root), text=True, encoding="utf-8")

    def send(cmd, args):
        proc.stdin.write(json.dumps({"cmd": cmd, "args": args}, ensure_ascii=False) + "\n")
        proc.stdin.flush()

    def answer(cmd):
        for line in proc.stdout:
            value = json.loads(line)
            if value.get("cmd") == cmd:
                if not value.get("ok"):
                    raise SystemExit(f"bench: {cmd} failed: {value.get('answer')}")
                return value["answer"]
        raise SystemExit(f"bench: the driver ended before answering {cmd}")

    if local_endpoint:
        send("upsert_model_profile", {"payload": {
            "name": "local", "mode": "local", "provider": "ollama", "base_url": "http://127.0.0.1:9/v1",
            "vlm_model": "vision-local", "requires_api_key": False, "activate": True}})
        answer("upsert_model_profile")
    send("create_case", {"name": "bench", "securityLevel": "local_only"})
    case_id = answer("create_case")["id"]
    items = [{"pdf_path": str(p)} for p in paths]
    started = time.perf_counter()
    send("start_batch_import", {"req": {"case_id": case_id, "items": items}})
    proc.stdin.close()
    events, final, elapsed = [], None, None
    for line in proc.stdout:
        value = json.loads(line)
        if value.get("event") != "import-progress":
            continue
        payload = value["payload"]
        events.append(payload)
        if payload["stage"] in ("batch_completed", "batch_cancelled"):
            elapsed = time.perf_counter() - started
            final = payload
    proc.wait()
    if final is None:
        raise SystemExit("bench: the batch never finished")
    return elapsed, final, events, children_cpu() - cpu_before


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2
