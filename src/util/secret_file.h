// Files replaced whole: the content goes to a fresh temporary file in the
// target's folder that is owner-only (0600) from the moment it exists, is
// given its final mode, flushed to disk, and is then renamed over the
// target. Readers therefore see the old file or the new one, never a mix.
// Files that hold keys or tokens use the 0600 form, write_secret_file, so the
// secret is never readable by others, not even briefly.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace util {

// Runs after the content is on disk and just before the rename; an error
// ends the write and is answered as it is.
using BeforeRename = std::function<std::expected<void, std::string>()>;

// Replaces `target` with `content` as described above, the new file with
// permission bits `mode`. On success the target holds exactly `content`. On
// failure the target is untouched, the temporary file is removed, and the
// error is the system's error text (for example "Permission denied") or the
// error of `before_rename`.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                   mode_t mode, const BeforeRename& before_rename = {});

// The 0600 form of write_file_atomic.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, std::string_view content);

}  // namespace util
