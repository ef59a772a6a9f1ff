// Safe edits of an outside client's configuration file.
//
// The file is read, the edit computes the new text, and the new text
// replaces the file atomically (util::write_file_atomic) in the folder where
// the file really lies, so a symbolic link to it stays a link. An existing
// file keeps its mode, a new one is created 0600. A backup of the text read
// is written beside the given path just before the write, only when the
// edit asks for it (the file was understood). Edits of one file within this
// process take turns; a change by another program between the read and the
// rename is noticed (device, inode, size and modification time) and the
// edit is done again on the new text, three times at most.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// Files larger than this are refused, never read whole.
inline constexpr std::uintmax_t kMaxConfigBytes = 64u << 20;

inline constexpr const char* kNoHomeMessage = "无法确定用户主目录，已中止写入";
inline constexpr const char* kConcurrentChangeMessage = "配置文件正被其他程序同时修改，已中止写入，请稍后重试";

struct ConfigRead {
  bool exists = false;  // false: the file's metadata could not be read
  std::string text;     // the whole file, valid UTF-8
};

struct ConfigChange {
  std::string text;     // the new content
  bool backup = false;  // copy the text read to the backup first
};

// The new content, nothing (success without a write), or a message.
using ConfigEdit = std::function<std::expected<std::optional<ConfigChange>, std::string>(const ConfigRead&)>;

// The message prefixes of one operation; each is followed by ": " and the
// system's error text.
struct ConfigWords {
  std::optional<std::string> mkdir_failed;  // set: the parent folders are created first
  std::string read_failed;
  std::string write_failed;
};

// The path with its last extension replaced by `extension` ("json.bak").
std::filesystem::path backup_path_for(const std::filesystem::path& path, std::string_view extension);

// Runs `edit` on the file as described above. A relative path (no home
// folder) is refused with kNoHomeMessage before anything is touched; a file
// over kMaxConfigBytes with "配置文件过大，已中止写入: {path}".
std::expected<void, std::string> edit_config_file(const std::filesystem::path& path, std::string_view backup_extension,
                                                  const ConfigWords& words, const ConfigEdit& edit);

// The whole file as text; nothing when the path is relative, the file is
// missing, unreadable, larger than kMaxConfigBytes or not UTF-8.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

}  // namespace mcp
