"""Checks, without running them, that the benchmark scripts under a folder
still fit the code they drive: every Python file compiles and imports (so
its own imports resolve), every `module.name` it reads from a module of
this repository exists, and every shell script parses (`bash -n`) and can
be run. Prints each fault; exits 1 when there is one.

    python3 -B tests/tools/bench_scripts.py BENCH_DIR
"""

import ast
import importlib.util
import os
import pathlib
import subprocess
import sys
import traceback
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def is_ours(module):
    source = getattr(module, "__file__", None)
    return source is not None and pathlib.Path(source).resolve().is_relative_to(ROOT)


def missing_names(path, module):
    """`m.name` reads where m is a module of this repository without `name`."""
    faults = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if not (isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Load)
                and isinstance(node.value, ast.Name)):
            continue
        target = getattr(module, node.value.id, None)
        if isinstance(target, types.ModuleType) and is_ours(target) and not hasattr(target, node.attr):
            faults.append(f"{path}:{node.lineno}: {node.value.id}.{node.attr} does not exist")
    return faults


def python_faults(path, bench_dir):
    name = "bench_script_" + "_".join(path.relative_to(bench_dir).with_suffix("").parts)
    try:
        module = load(path, name)
    except BaseException:  # a script may end with SystemExit while importing
        return [f"{path}: does not import:\n{traceback.format_exc()}"]
    return missing_names(path, module)


def shell_faults(path):
    faults = []
    if not os.access(path, os.X_OK):
        faults.append(f"{path}: not executable")
    check = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
    if check.returncode != 0:
        faults.append(f"{path}: does not parse:\n{check.stderr}")
    return faults


def is_shell_script(path):
    if path.suffix == ".sh":
        return True
    with open(path, "rb") as f:
        first = f.readline()
    return first.startswith(b"#!") and (b"bash" in first or b"/sh" in first)


def main():
    bench_dir = pathlib.Path(sys.argv[1]).resolve()
    faults, checked = [], 0
    for path in sorted(p for p in bench_dir.rglob("*") if p.is_file() and "__pycache__" not in p.parts):
        if path.suffix == ".py":
            faults += python_faults(path, bench_dir)
        elif is_shell_script(path):
            faults += shell_faults(path)
        else:
            continue
        checked += 1
    for fault in faults:
        print(fault)
    print(f"{checked} benchmark scripts checked, {len(faults)} faults")
    return 1 if faults or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
