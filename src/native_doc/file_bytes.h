// Reading a whole file with a size bound, for the spreadsheet readers and
// the document reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace native_doc {

// The file's bytes; fails with the system's error text, or a short message
// when the file is larger than `limit` bytes.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::uint64_t limit);

// The first `limit` bytes of the file, or all of it when it is shorter;
// fails with the system's error text.
std::expected<std::string, std::string> read_file_head(const std::string& path, std::uint64_t limit);

}  // namespace native_doc
