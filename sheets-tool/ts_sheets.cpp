// ts-sheets: the application's spreadsheet and text decoders for the
// document engine, so that a file reads the same in the document reader, in
// the sheets file of an import and in the engine's transcription.
//
//   ts-sheets sheets FILE   the workbook's sheets as one compact JSON array,
//                           the form of the import's _xls_sheets.json
//   ts-sheets text FILE     the text file decoded to UTF-8 (BOM, UTF-8, strict
//                           GB18030 and Shift_JIS, else lossy GB18030); a
//                           file over 32 MiB is refused
//
// The result goes to standard output. A failure prints the decoder's message
// as one line on standard error and exits 1 (memory running out is such a
// failure); a bad command line exits 2; a result that cannot be written (a
// full disk) prints the system's reason and exits 3, so that the engine names
// the place written, not the file read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "native_doc/file_bytes.h"
#include "native_doc/spreadsheet.h"
#include "native_doc/text_decode.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

constexpr int kOutputFailed = 3;

int put(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    return kOutputFailed;
  }
  return 0;
}

int sheets(const std::string& path) {
  auto parsed = native_doc::parse_excel_file(path);
  if (!parsed) return fail(parsed.error());
  return put(native_doc::sheets_file_text(*parsed));
}

int text(const std::string& path) {
  auto bytes = native_doc::read_file_bytes(path, native_doc::kMaxDecodedTextBytes);
  if (!bytes) return fail("无法读取文本文件: " + bytes.error());
  return put(native_doc::decode_text_bytes(*bytes).text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 3 ? argv[1] : "";
  try {
    if (what == "sheets") return sheets(argv[2]);
    if (what == "text") return text(argv[2]);
  } catch (const std::bad_alloc&) {
    // What was built is gone with the stack: the message needs no memory.
    std::fputs(what == "sheets" ? "无法打开电子表格: 内存不足\n" : "无法读取文本文件: 内存不足\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "usage: ts-sheets sheets|text FILE\n");
  return 2;
}
