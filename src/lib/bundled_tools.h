// The command-line tools the document engine runs that ship beside the
// program: the sheets tool, the OCR tool and the PDF words tool.
// The engine finds each through an environment variable and, when that is
// unset, on PATH.
#pragma once

#include <filesystem>

namespace lib {

struct BundledTool {
  const char* variable;  // what the engine reads
  const char* file;      // the tool's file name beside the program
};

inline constexpr BundledTool kBundledTools[] = {
    {"TS_SHEETS", "ts-sheets"},
    {"TS_VISION_OCR", "ts-vision-ocr"},
    {"TS_PDF_WORDS", "ts-pdf-words"},
};

// Sets every tool's variable that is unset to the tool in `program_dir`
// when that file is there; a variable already set (the user's, a test's)
// is left alone, and a tool that is missing leaves its variable unset.
// Changes the environment: call it at start, before any thread exists.
void export_bundled_tools(const std::filesystem::path& program_dir);

}  // namespace lib
