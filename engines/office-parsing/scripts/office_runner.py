"""Office runner: transcribes text, Markdown, JSON, logs, CSV/TSV, Word
(.docx) and Excel (.xlsx, .xlsm, .xls) files into a run folder. No model and
no network.

Command line (see core/intake/transcribe.py for the run folder and the events):

    python3 office_runner.py --input FILE --output RUN_FOLDER --config-stdin --event-stream
                             [--sheets-json FILE] [--resume] [--pages SPEC]

Text and workbooks are decoded by the application's own decoders, through
the tool ``ts-sheets`` (named by ``TS_SHEETS``, which the application sets
to the tool beside it; else found on PATH), so a file reads the same here
as in the document reader; a text file of valid UTF-8 up to 1 MiB, which
they give back unchanged (less a leading byte-order mark), is read as it
stands without starting the tool. The tool runs within a time bound that
grows with the file's size and a memory bound (core/intake/bounded_tool.py).
A failure of the tool ends the run with its reason as one line.

- txt, log, md, markdown, json, csv, tsv: one page; the text decoded as the
  application decodes it (byte-order mark, UTF-8, strict GB18030 or
  Shift_JIS, else lossy GB18030). A text file over 32 MiB is refused. The
  text is read line by line and its blocks kept on disk as they are made,
  so memory stays small whatever the file holds. Markdown is split into
  headings, lists, tables and paragraphs; logs into chunks of 40 lines;
  JSON up to 8 MiB is pretty-printed (larger JSON is taken line by line)
  in chunks of 40 lines; csv and tsv rows into table blocks of 50 rows
  (header repeated), the delimiter chosen as the application chooses it.
- docx: word/document.xml read with zipfile and ElementTree: paragraphs
  (headings by their style) and tables, in document order; one page.
- xlsx, xlsm, xls: one page per sheet, the sheets the application's decoder
  reads (``--sheets-json``, the file the application wrote for an .xls,
  else the tool's output).
``--pages`` selects sheets of a workbook; other inputs have one page.
"""

import sys

# The readers live in a module beside this script: its byte code is cached,
# while a script run by path is compiled again on every start.
from office_readers import run

if __name__ == "__main__":
    sys.exit(run())
