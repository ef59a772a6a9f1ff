// Helpers for the native_doc fuzz targets: wrap fuzz bytes into a workbook
// container so that each target reaches its reader's record or XML parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native_doc/workbook.h"
#include "native_doc/workbook_writer.h"

namespace fuzz {

// Stored entries keep the fuzz bytes visible to the mutator.
inline std::string zip(const testwb::Parts& parts) { return testwb::zip_bytes(parts, true); }

inline void parse(std::string bytes) {
  auto r = native_doc::parse_workbook_bytes(std::make_shared<const std::string>(std::move(bytes)));
  if (r && r->empty()) __builtin_trap();  // the list is never empty
}

}  // namespace fuzz
