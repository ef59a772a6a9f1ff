/*
 * Unpacks a gzip-compressed tar into a sibling temporary folder and swaps that folder in for the
 * target only once everything has been written. Each entry passes a count limit, a name check and
 * a kind check before it is given a path under the temporary folder. The entry and byte counts run
 * over the whole archive, so many small files are limited just as one large file is. An error on
 * the way leaves the existing target as it was.
 */
#include "court_models/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <system_error>

#include "proc_util/process.h"

namespace court_models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 32 * 1024;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

// libarchive returns null when no message was recorded, and a std::string must not be built from
// null.
std::string error_of(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// The entry's name as a path inside the target, or nothing when it is
// absolute, climbs with "..", or names the target itself.
std::optional<fs::path> inside_name(const char* raw) {
  // Rebuilds the name from its components: "./bin//tool" becomes "bin/tool", and "./" leaves
  // nothing. Any ".." is refused, even in "a/../b", which would stay inside.
  if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(raw)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Only folders and plain files are written.
bool is_written_kind(archive_entry* e) {
  // Tested before the file type, because a hard link entry can present itself as a regular file
  // while referring to another path.
  if (archive_entry_hardlink(e) != nullptr) return false;
  auto type = archive_entry_filetype(e);
  return type == AE_IFDIR || type == AE_IFREG;
}

std::expected<void, std::string> copy_data(archive* in, archive* out, std::uint64_t& written,
                                           const ExtractLimits& limits) {
  for (;;) {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes are negative and fall with severity, so this lets warnings pass and stops
    // on failed or fatal results.
    if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));
    // `written` is carried over from the earlier entries and tested before the block is written.
    // With a limit of 100 and 90 already written, a block of 20 makes 110 and is refused
    // unwritten.
    written += size;
    if (written > limits.max_bytes)
      return std::unexpected("解压后的数据超过上限 " + std::to_string(limits.max_bytes) + " bytes");
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return std::unexpected(error_of(out));
  }
}

// Writes every admissible entry of `in` under `root` (a canonical path).
std::expected<void, std::string> unpack_entries(archive* in, archive* out, const fs::path& root,
                                                const ExtractLimits& limits) {
  std::uint64_t entries = 0;
  std::uint64_t written = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));
    // Counted before the name and kind checks, so skipped entries use up the limit too.
    if (++entries > limits.max_entries)
      return std::unexpected("压缩包条目超过上限 " + std::to_string(limits.max_entries) + " 个");
    auto name = inside_name(archive_entry_pathname(e));
    if ((!name || !is_written_kind(e)) && limits.refuse_skipped) {
      const char* raw = archive_entry_pathname(e);
      return std::unexpected(std::string("压缩包含有不允许的条目: ") + (raw != nullptr ? raw : ""));
    }
    if (!name || !is_written_kind(e)) {
      archive_read_data_skip(in);
      continue;
    }
    // The writer gets an absolute path, so nothing depends on the process's working directory.
    archive_entry_set_pathname(e, (root / *name).c_str());
    // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out, e) < ARCHIVE_WARN) return std::unexpected(error_of(out));
    if (archive_entry_filetype(e) == AE_IFREG) {
      if (auto copied = copy_data(in, out, written, limits); !copied) return copied;
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return std::unexpected(error_of(out));
  }
  // Closing applies the folder times that libarchive holds back until the files inside are
  // written, so a failure here still counts as a failed unpacking.
  if (archive_write_close(out) < ARCHIVE_WARN) return std::unexpected(error_of(out));
  return {};
}

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& root,
                                        const ExtractLimits& limits) {
  Reader in(archive_read_new());
  Writer out(archive_write_disk_new());
  if (!in || !out) return std::unexpected("解压引擎包失败: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK)
    return std::unexpected("打开压缩包失败 (" + archive_path.string() + "): " + error_of(in.get()));
  // Entry names are checked before the folder is put in front of them, so
  // the absolute-path refusal is done there (the flag would refuse the
  // folder's own absolute path).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto done = unpack_entries(in.get(), out.get(), root, limits);
  if (!done) return std::unexpected("解压引擎包失败: " + done.error());
  return {};
}

}  // namespace

std::expected<void, std::string> extract_tar_gz_to_dir(const fs::path& archive_path, const fs::path& target,
                                                       const ExtractLimits& limits) {
  const fs::path tmp = fs::path(target.string() + ".extract_tmp");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  ec.clear();
  fs::create_directories(tmp, ec);
  // The canonical path matters because the symlink check also looks at the leading folders and
  // would object to a link among them. canonical() is skipped after a failed creation, so the
  // first error is the one reported.
  fs::path root = ec ? fs::path() : fs::canonical(tmp, ec);
  if (ec) return std::unexpected("创建解压目录失败 (" + tmp.string() + "): " + proc_util::errno_text(ec.value()));
  if (auto done = unpack(archive_path, root, limits); !done) return done;
  // A folder cannot be renamed onto a non-empty one, so the old target goes first. An error in
  // removing it is not reported here; whatever remains makes the rename fail.
  fs::remove_all(target, ec);
  ec.clear();
  fs::rename(tmp, target, ec);
  if (ec) return std::unexpected("启用解压目录失败 (" + target.string() + "): " + proc_util::errno_text(ec.value()));
  return {};
}

}  // namespace court_models
