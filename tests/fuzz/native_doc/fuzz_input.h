// Helpers for the native_doc fuzz targets: wrap fuzz bytes into a workbook
// container so that each target reaches its reader's record or XML parser.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native_doc/workbook.h"

namespace fuzz {

inline std::string zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_store(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* d, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline void parse(std::string bytes) {
  auto r = native_doc::parse_workbook_bytes(std::make_shared<const std::string>(std::move(bytes)));
  if (r && r->empty()) __builtin_trap();  // the list is never empty
}

}  // namespace fuzz
