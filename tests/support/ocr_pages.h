// Test support for the OCR tool: its test pages, drawn once per test binary
// by tests/fixtures/vision_ocr/make_pages.sh, and the tool itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace testsupport {

// The folder holding mixed.png, mixed_180.png and vertical.png (see the
// script); drawn on first use, removed when the test binary ends.
const std::filesystem::path& ocr_pages();

// The built ts-vision-ocr: TS_VISION_OCR, else the build folder's.
std::string vision_ocr_tool();

struct OcrRun {
  int code = -1;
  std::string out, err;
  std::vector<util::Json> records;  // every line of standard output, parsed
};
// Runs the tool with `args`, standard input empty; with its address space
// limited when `address_space` is given.
OcrRun run_vision_ocr(const std::vector<std::string>& args, std::optional<std::uint64_t> address_space = {});
// Runs `program` (a path or a name on PATH) with `args` and the variables
// `env` added, standard input empty, its address space limited when
// `address_space` is given; no records.
OcrRun run_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   std::optional<std::uint64_t> address_space = {});

}  // namespace testsupport
