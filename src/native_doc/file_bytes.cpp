/*
 * Reads files into strings in 64 KiB pieces. One function treats its limit as a maximum and fails
 * on a longer file, the other stops there and returns the beginning. System failures come back as
 * the text of errno, and the handle closes on every return path.
 */
#include "native_doc/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace native_doc {

std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::uint64_t limit) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  // Sized once from the file's length: no regrowth, no pages touched twice.
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    long size = std::ftell(f.get());
    // Refuses an oversized file before reading any of it. A length that is unknown or zero passes,
    // leaving the limit to the loop.
    if (size > 0 && static_cast<std::uint64_t>(size) > limit)
      return std::unexpected("文件超过 " + std::to_string(limit >> 20) + " MiB");
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    std::rewind(f.get());
  }
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) {
      // Tested before appending, so `out` stays within the limit even if the file grew after it
      // was measured.
      if (out.size() + n > limit)
        return std::unexpected("文件超过 " + std::to_string(limit >> 20) + " MiB");
      out.append(buf, n);
    }
    // A short read means either end of file or an error; only ferror tells which.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
  }
  return out;
}

std::expected<std::string, std::string> read_file_head(const std::string& path, std::uint64_t limit) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[1 << 16];
  while (out.size() < limit) {
    // The last request shrinks to what is left: a limit of 100000 asks for 65536 bytes, then
    // 34464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const std::size_t n = std::fread(buf, 1, want, f.get());
    out.append(buf, n);
    // Compared with `want`, not the buffer size, or a full but smaller last piece would look like
    // the end of the file.
    if (n < want) {
      if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
  }
  return out;
}

}  // namespace native_doc
