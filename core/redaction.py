"""The case's reversible redaction dictionary, kept in ``core.redacting.redaction``."""

import pathlib
import sys

if __name__ == "__main__":  # read by path: make the engine's root importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.redacting.redaction import *  # noqa: E402,F401,F403
