"""Sub-command registry and the I/O helpers every sub-command shares.

Kept apart from ``core.cli`` because that module runs as ``__main__``: a
sub-command importing it would get a second copy with an empty registry.
"""

import sys

from core.basics import jsonlite as json
from core.basics import secret_mask

# name -> (add_arguments(parser), run(args) -> int)
SUBCOMMANDS = {}


def subcommand(name, add_arguments):
    """Decorator registering ``run`` as the handler of ``name``."""

    def register(run):
        SUBCOMMANDS[name] = (add_arguments, run)
        return run

    return register


def help_formatter(prog):
    """argparse's help formatter at a fixed width. The default one asks the
    terminal for its size, which imports shutil (and bz2, lzma) on every
    engine start, help or not."""
    import argparse

    return argparse.HelpFormatter(prog, width=100)


def read_config_stdin():
    """The JSON object on standard input (an empty object for empty input).
    The keys it holds are masked from then on in all output
    (``core.basics.secret_mask``)."""
    text = sys.stdin.read()
    if not text.strip():
        return {}
    value = json.loads(text)
    if not isinstance(value, dict):
        raise ValueError("configuration on standard input must be a JSON object")
    secret_mask.guard_output(value)
    return value


def emit(obj):
    """Prints one JSON value on its own line and flushes it."""
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()
