"""Folder export: a case of 2,000 files (500 MB) exported by `filing-export`
into an empty folder, against `cp -r` of the same files plus `sync` in the
same run, in wall and processor time (this process's and its children's on
both sides). Target: wall ratio <= 1.8, the median of three runs. Processor
time has none: the reference's copy runs in the kernel, while the export
also reads each copy back for its SHA-256 check and runs its journal in
Python."""

import argparse
import hashlib
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "lib"))
import measure  # noqa: E402


def make_vault(root, count, size):
    files = root / "files"
    files.mkdir(parents=True)
    conn = sqlite3.connect(root / "v.db")
    conn.executescript((REPO / "core" / "schema.sql").read_text(encoding="utf-8"))
    conn.execute("INSERT INTO cases (id, name) VALUES ('c1', 'bench')")
    for i in range(count):
        data = os.urandom(size)
        (files / f"f{i:05d}.pdf.bin").write_bytes(data)
        conn.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES (?, 'c1', ?, ?, ?)",
                     (f"r{i}", f"证据{i:05d}.bin", f"files/f{i:05d}.pdf.bin", hashlib.sha256(data).hexdigest()))
        conn.execute("INSERT INTO documents (id, case_id, doc_title, raw_file_id, created_at) VALUES (?, 'c1', ?, ?, ?)",
                     (f"d{i}", f"证据合同{i:05d}", f"r{i}", f"{i:05d}"))
    conn.commit()
    conn.close()


def timed(fn):
    subprocess.run(["sync"], check=True)
    return measure.measure(fn)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--mb", type=int, default=500)
    args = ap.parse_args()
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        root, out = pathlib.Path(tmp) / "root", pathlib.Path(tmp) / "out"
        out.mkdir()
        make_vault(root, args.files, args.mb * 1024 * 1024 // args.files)

        def export():
            subprocess.run([python, "-m", "core.cli", "--db", str(root / "v.db"), "--vault-root", str(root),
                            "filing-export", "--case-id", "c1", "--target-dir", str(out / "export"), "--config-stdin"],
                           input=b"{}", cwd=REPO, check=True, stdout=subprocess.DEVNULL)

        def copy():
            shutil.copytree(root / "files", out / "copy")  # cp -r
            subprocess.run(["sync"], check=True)

        reference = timed(copy)
        measured = timed(export)
        print(f"files: {args.files}, MB: {args.mb}")
        print(f"cp -r + sync: {reference.wall:.2f} s, processor {reference.cpu:.2f} s")
        print(f"filing-export: {measured.wall:.2f} s, processor {measured.cpu:.2f} s")
        measure.print_cost_ratio("filing-export / cp -r + sync", measured, reference,
                                 "target <= 1.8, the median of three runs", "no target")


if __name__ == "__main__":
    main()
