"""Command line of the document engine: ``python3 -m core.cli [--db PATH]
[--vault-root DIR] SUBCOMMAND [FLAGS]``.

Conventions every sub-command keeps:
- with ``--config-stdin`` it reads one JSON object from standard input;
  keys travel only there, and nothing read from it is ever echoed;
- a streaming run (``--event-stream``) prints one JSON object a line;
  a one-shot run prints exactly one JSON value and nothing else;
- exit status 0 means success; on failure the last line of standard error
  names the cause.

Sub-commands live in the modules of the package ``core.commands``; each
registers itself with ``core.registry.subcommand``.
"""

import argparse
import importlib
import pkgutil
import sys

from core.registry import SUBCOMMANDS


def load_subcommands():
    from core import commands

    for info in pkgutil.iter_modules(commands.__path__):
        importlib.import_module(f"core.commands.{info.name}")


def build_parser():
    load_subcommands()
    parser = argparse.ArgumentParser(prog="core.cli", description="Tessorin document engine")
    parser.add_argument("--db", help="vault database file")
    parser.add_argument("--vault-root", help="data root")
    subs = parser.add_subparsers(dest="command", metavar="SUBCOMMAND")
    subs.required = True
    for name, (add_arguments, _run) in sorted(SUBCOMMANDS.items()):
        add_arguments(subs.add_parser(name))
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    _add, run = SUBCOMMANDS[args.command]
    try:
        return int(run(args) or 0)
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # noqa: BLE001 - the last stderr line names the cause
        print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
