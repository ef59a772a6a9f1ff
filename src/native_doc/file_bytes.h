// Reading a whole file with a size bound, for the spreadsheet readers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace native_doc {

// The file's bytes; fails with the system's error text, or a short message
// when the file is larger than `limit` bytes.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::uint64_t limit);

}  // namespace native_doc
