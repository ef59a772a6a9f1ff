"""The engine's Word writer, run by path: ``python3 core/legal_docx.py
--render-stdin | --extract-hotwords | --meeting-minutes-stdin ...``
(``core.drafting.docx_command`` gives the modes; the writer is
``core.drafting.legal_docx``)."""

import pathlib
import sys

if __name__ == "__main__":  # run by path: make the engine's root importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    from core.basics import errors

    errors.install()  # a missing python-docx is named in one line

from core.drafting.docx_command import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
