"""Read-only queries over the case vault, kept in ``core.retrieval.query``."""

import pathlib
import sys

if __name__ == "__main__":  # read by path: make the engine's root importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.retrieval.query import *  # noqa: E402,F401,F403
