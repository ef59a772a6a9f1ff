"""Live speech worker of a courtroom session, run by path
(``core.courtroom.court_live_worker`` gives its command line and packets)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from core.courtroom.court_live_worker import main  # noqa: E402

if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.stdout.flush()
    os._exit(code)
