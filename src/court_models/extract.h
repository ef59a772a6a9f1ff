// Safe unpacking of a gzip-compressed tar archive into a folder, shared by
// the court model installation and anything else that installs a folder
// from a downloaded archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace court_models {

// What one archive may write.
struct ExtractLimits {
  std::uint64_t max_entries = 10000;           // entries read, skipped ones included
  std::uint64_t max_bytes = std::uint64_t{4} << 30;  // file bytes written
  // An entry that would be skipped (a link, a special file, an absolute or
  // climbing name) fails the unpacking instead.
  bool refuse_skipped = false;
};

// Unpacks `archive` into `<target>.extract_tmp` (removed first if present),
// then replaces `target` with it. Only folders and regular files are written:
// links (symbolic and hard), devices, FIFOs and sockets are skipped, and so is
// an entry whose name is absolute or has a ".." part; nothing is written
// through a link. Modification times are kept; permissions are the recorded
// ones under the umask with set-user-ID, set-group-ID and sticky bits dropped
// (an executable stays executable); owners are never set.
// Errors: "创建解压目录失败 ({}): {}", "打开压缩包失败 ({}): {}",
// "解压引擎包失败: {}" (also when a limit is passed), "启用解压目录失败 ({}): {}".
// After a failure the unpacking folder stays for the next call to remove.
std::expected<void, std::string> extract_tar_gz_to_dir(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target,
                                                       const ExtractLimits& limits = {});

}  // namespace court_models
