"""The built-in local text embedder "local-legal-tfidf-256", kept in ``core.retrieval.semantic``."""

import pathlib
import sys

if __name__ == "__main__":  # read by path: make the engine's root importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.retrieval.semantic import *  # noqa: E402,F401,F403
