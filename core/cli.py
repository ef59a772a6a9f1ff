"""Command line of the document engine: ``python3 -m core.cli [--db PATH]
[--vault-root DIR] SUBCOMMAND [FLAGS]``.

Conventions every sub-command keeps:
- with ``--config-stdin`` it reads one JSON object from standard input;
  keys travel only there, and nothing read from it is ever echoed;
- a streaming run (``--event-stream``) prints one JSON object a line;
  a one-shot run prints exactly one JSON value and nothing else;
- exit status 0 means success; on failure the last line of standard error
  names the cause ("无法写入{place} ({reason})" and status 8 for a write
  the disk refused).

Sub-commands live in the modules of the package ``core.commands``; each
registers itself with ``core.basics.registry.subcommand``. A run loads only the
module of its sub-command: the one named after it ("unpack-zip" in
``unpack_zip``) or after a leading part of its name ("redact-scan" in
``redact``), or the one ``MODULE_OF`` names. Help and unknown names load
them all. So a module the interpreter lacks (python-docx for Word files)
fails only the sub-commands that need it. A command line of plain flags is
read without argparse (core.basics.quick_args). Every start costs the user time:
an import runs three engine processes a file.
"""

import importlib
import sys

from core.basics import errors
from core.basics.quick_args import Namespace, NeedsArgparse, QuickParser
from core.basics.registry import SUBCOMMANDS, help_formatter

GLOBAL_FLAGS = ("--db", "--vault-root")


def requested_subcommand(argv):
    """(position, name) of the sub-command on the command line, or None."""
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in GLOBAL_FLAGS:
            i += 2
        elif arg.startswith(tuple(f + "=" for f in GLOBAL_FLAGS)):
            i += 1
        else:
            return None if arg.startswith("-") else (i, arg)
    return None


def declare_global_flags(parser):
    parser.add_argument("--db", help="vault database file")
    parser.add_argument("--vault-root", help="data root")


# Sub-commands whose module is named neither after them nor after a
# leading part of their name.
MODULE_OF = {"filing-scan-incremental": "filing_incremental",
             "filing-finalize-incremental": "filing_incremental"}


def module_candidates(name):
    """The modules that may hold the sub-command ``name``, first to last."""
    if name in MODULE_OF:
        yield MODULE_OF[name]
    parts = name.split("-")
    for n in range(len(parts), 0, -1):
        yield "_".join(parts[:n])


def load_subcommands(name=None):
    """Registers the sub-command ``name`` from its own module (every one when
    it is None or no module holds it)."""
    if name and name.replace("-", "_").isidentifier():
        for candidate in module_candidates(name):
            module = "core.commands." + candidate
            try:
                importlib.import_module(module)
            except ModuleNotFoundError as exc:
                if exc.name != module:
                    raise
            if name in SUBCOMMANDS:
                return
    import pkgutil

    from core import commands

    for info in pkgutil.iter_modules(commands.__path__):
        importlib.import_module(f"core.commands.{info.name}")


def build_parser(name=None):
    import argparse

    load_subcommands(name)
    parser = argparse.ArgumentParser(prog="core.cli", description="Tessorin document engine",
                                     formatter_class=help_formatter)
    declare_global_flags(parser)
    subs = parser.add_subparsers(dest="command", metavar="SUBCOMMAND")
    subs.required = True
    for name, (add_arguments, _run) in sorted(SUBCOMMANDS.items()):
        add_arguments(subs.add_parser(name, formatter_class=help_formatter))
    return parser


def parse_quickly(argv):
    """The parsed command line without argparse (core.basics.quick_args), or None
    when it needs argparse."""
    found = requested_subcommand(argv)
    if found is None:
        return None
    at, name = found
    load_subcommands(name)
    if name not in SUBCOMMANDS:
        return None
    try:
        values = QuickParser()
        declare_global_flags(values)
        flags = values.parse(argv[:at])
        sub = QuickParser()
        SUBCOMMANDS[name][0](sub)
        flags.update(sub.parse(argv[at + 1:]))
    except (NeedsArgparse, AttributeError, TypeError):
        return None
    return Namespace(command=name, **flags)


def main(argv=None):
    errors.install()
    argv = sys.argv[1:] if argv is None else argv
    args = parse_quickly(argv)
    if args is None:
        found = requested_subcommand(argv)
        args = build_parser(found[1] if found else None).parse_args(argv)
    _add, run = SUBCOMMANDS[args.command]
    try:
        return int(run(args) or 0)
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # noqa: BLE001 - one clean line names the cause
        return errors.report_failure(exc)


if __name__ == "__main__":
    sys.exit(main())
