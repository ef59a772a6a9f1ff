// File fingerprints, the cloud-placeholder test and the byte copy used by the
// case-folder and vault code.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace db {

// SHA-256 of the whole file as 64 lowercase hex digits, read in 64 KiB
// chunks; nothing when the file cannot be opened or a read fails.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same digest (the whole file, not a leading part); kept as its own name
// for the offline mirror's comparisons.
std::optional<std::string> sha256_file_quick(const std::filesystem::path& path);
// SHA-256 of the text's UTF-8 bytes, lowercase hex. Cannot fail.
std::string sha256_text_hex(std::string_view text);
// "meta_" and 59 hex digits derived from the path, the size and the
// modification time in nanoseconds of the path itself (links not followed;
// 0 and 0 when its metadata cannot be read). Never opens the file.
std::string meta_fingerprint_for_path(const std::filesystem::path& path);

// The real file name behind a cloud stub name ".<name>.icloud" (longer than 8
// bytes, suffix in any letter case, second character not "."); else nothing.
std::optional<std::string> unwrap_icloud_stub_filename(std::string_view name);

// True when the path stands for a cloud file whose content is not on this
// disk: a stub name; a missing path with its stub beside it; or a file of
// 4096 bytes or more with no blocks allocated. Linux has no dataless flag, so
// that test is always false here.
bool is_cloud_placeholder_path(const std::filesystem::path& path);

// Copies `from` over `to` (created or overwritten) and returns the bytes
// copied. Falls back to a plain byte stream when the system copy fails; the
// error returned is the fallback's.
std::expected<std::uint64_t, std::error_code> safe_copy_file_bytes(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

}  // namespace db
