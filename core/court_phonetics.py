"""Hot-word matching for the live worker, kept in ``core.courtroom.court_phonetics``."""

import pathlib
import sys

if __name__ == "__main__":  # read by path: make the engine's root importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.courtroom.court_phonetics import *  # noqa: E402,F401,F403
