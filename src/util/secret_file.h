// Files that hold keys or tokens.
//
// The content goes to a fresh temporary file in the target's folder that is
// owner-only (0600) from the moment it exists, is flushed to disk, and is then
// renamed over the target. Readers therefore see the old file or the new one,
// never a mix, and the secret is never readable by others, not even briefly.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Replaces `target` with `content` as described above. On success the target
// holds exactly `content` with mode 0600. On failure the target is untouched,
// the temporary file is removed, and the error is the system's error text
// (for example "Permission denied").
std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, std::string_view content);

}  // namespace util
