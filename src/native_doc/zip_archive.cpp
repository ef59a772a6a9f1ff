/*
 * Reads entries of a ZIP container held in memory, through libarchive. open() walks the headers
 * once to collect the names, while stream() starts a fresh reader for each call and walks forward
 * to the wanted entry, so calls share just the bytes and the name list. read() collects what
 * stream() delivers, and resolve_part() turns a relative target into a path from the container's
 * root.
 */
#include "native_doc/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include "util/text.h"

namespace native_doc {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The reader refers to `bytes` without copying them, so the string must outlive the returned
// pointer.
std::expected<ArchivePtr, std::string> open_reader(const std::string& bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected("内存不足");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("ZIP 容器无法读取: ") + archive_error_string(a.get()));
  return a;
}

// libarchive may have no error text to give, and building a string from null would be undefined.
std::string archive_message(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "未知错误";
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(std::shared_ptr<const std::string> bytes) {
  auto a = open_reader(*bytes);
  if (!a) return std::unexpected(a.error());
  ZipArchive z;
  // Moving the shared pointer leaves the string where it is, so the reader opened above stays
  // valid.
  z.bytes_ = std::move(bytes);
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still yields a usable header, so only worse results end the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected("ZIP 容器损坏: " + archive_message(a->get()));
    if (const char* n = archive_entry_pathname(e)) z.names_.emplace_back(n);
    if (z.names_.size() > kMaxZipEntries) return std::unexpected("ZIP 容器条目过多");
  }
  if (z.names_.empty()) return std::unexpected("ZIP 容器为空");
  return z;
}

// An exact match anywhere beats one that differs in case. Among the latter the first in archive
// order wins, and an empty result means not found.
std::string ZipArchive::find(std::string_view name) const {
  for (const auto& n : names_)
    if (n == name) return n;
  std::string lower = util::ascii_lower(name);
  for (const auto& n : names_)
    if (util::ascii_lower(n) == lower) return n;
  return {};
}

// Passes the entry to `sink` in pieces of at most 64 KiB. A sink that returns false ends the read
// early, and that still counts as success. After a failure the sink may already have received part
// of the data.
std::expected<void, ZipError> ZipArchive::stream(std::string_view name, std::uint64_t limit,
                                                 const std::function<bool(std::string_view)>& sink) const {
  std::string stored = find(name);
  if (stored.empty()) return std::unexpected(ZipError{"缺少部件 " + std::string(name)});
  auto a = open_reader(*bytes_);
  if (!a) return std::unexpected(ZipError{a.error()});
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) return std::unexpected(ZipError{"缺少部件 " + stored});
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(ZipError{"ZIP 容器损坏: " + archive_message(a->get())});
    const char* n = archive_entry_pathname(e);
    // `stored` has the archive's own spelling, so a plain comparison is enough; with duplicate
    // names the first entry is read.
    if (n != nullptr && stored == n) break;
  }
  const ZipError too_large{"部件 " + stored + " 过大（解压后超过 " + std::to_string(limit >> 20) + " MiB）", true};
  // The recorded size is checked first, so an honest bomb costs no inflating.
  if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > limit)
    return std::unexpected(too_large);
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    // Never ask for more than the limit leaves, so inflating stops at the bound.
    const std::uint64_t left = limit - total;
    // One byte beyond the remainder is requested to tell an entry that just fits from one that is
    // too long. With limit 100 and total 100, want is 1: getting 0 bytes means a clean end,
    // getting 1 makes total 101 and fails. Since total never exceeds limit at the top of the loop,
    // the subtraction above cannot wrap.
    const std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) + 1 : sizeof buf;
    la_ssize_t got = archive_read_data(a->get(), buf, want);
    if (got == 0) return {};
    if (got < 0)
      return std::unexpected(ZipError{"部件 " + stored + " 无法解压: " + archive_message(a->get())});
    total += static_cast<std::uint64_t>(got);
    // Tested before the sink runs, so it never receives more than `limit` bytes in total.
    if (total > limit) return std::unexpected(too_large);
    if (!sink(std::string_view(buf, static_cast<std::size_t>(got)))) return {};
  }
}

std::expected<std::string, ZipError> ZipArchive::read(std::string_view name, std::uint64_t limit) const {
  std::string out;
  auto r = stream(name, limit, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  // On failure the part already gathered in `out` is dropped.
  if (!r) return std::unexpected(r.error());
  return out;
}

// Joins and normalises by keeping a stack of segments. Base "xl/worksheets" with target
// "../media/a.png" pushes xl and worksheets, pops worksheets, then pushes the rest, giving
// "xl/media/a.png". The result has no leading slash.
std::string resolve_part(std::string_view base_dir, std::string_view target) {
  std::vector<std::string> parts;
  auto push_path = [&](std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      std::string_view seg = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
      if (seg == "..") {
        // A ".." at the root is ignored, so the path cannot climb above it.
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  // A target starting with "/" is already relative to the root, so the base is left out.
  if (target.empty() || target.front() != '/') push_path(base_dir);
  push_path(target);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace native_doc
