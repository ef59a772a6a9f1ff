"""``unpack-zip``: unpacks an evidence archive into a staging folder.

    core.cli [--db DB] [--vault-root ROOT] unpack-zip --zip-path ARCHIVE --staging-dir DIR

Prints the one JSON object of ``core.intake.zip_extract.unpack`` (the extracted
files and the skipped entries; see there for what is written where). Exit 1
when the archive cannot be read; 8 when the staging folder refused a write
("无法写入暂存文件夹 {folder} ({reason})").
"""

import pathlib
import sys
import zipfile

from core.basics import errors
from core.basics.registry import emit, subcommand
from core.intake.zip_extract import unpack


def add_arguments(parser):
    parser.add_argument("--zip-path", required=True)
    parser.add_argument("--staging-dir", required=True)


@subcommand("unpack-zip", add_arguments)
def run(args):
    zip_path = pathlib.Path(args.zip_path)
    staging = pathlib.Path(args.staging_dir)
    try:
        result = unpack(zip_path, staging)
    except errors.WriteFailed as exc:
        print(errors.failure_line(exc), file=sys.stderr)
        return errors.EXIT_OUTPUT_UNWRITABLE
    except (OSError, zipfile.BadZipFile) as exc:
        print(f"unpack-zip: cannot unpack {zip_path.name}: {exc}", file=sys.stderr)
        return 1
    emit(result)
    return 0
