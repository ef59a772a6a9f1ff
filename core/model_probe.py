"""Model probe of the document engine, run by path with one JSON request on
standard input (``core.models.model_probe``)."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.models.model_probe import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
