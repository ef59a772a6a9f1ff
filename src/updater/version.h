// Release versions: parsing and ordering, and the small checks on release
// texts that the release check and the update share.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// major.minor.patch with an optional lower-case pre-release tag.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;
};

// Lenient reading: leading "v"/"V" dropped, the tag after the first "-",
// build metadata after "+" (before the "-") dropped, a missing or unreadable
// number counts as 0, pieces after the third ignored. Never fails.
SemVer parse_semver(std::string_view text);

// Numbers first; then a version without a tag is greater; two tags compare
// byte by byte.
std::strong_ordering compare_semver(std::string_view a, std::string_view b);

// "0.1.0": the oldest version that may run on when a manifest names none.
std::string default_min_version();

// After trimming: exactly 64 hexadecimal digits, either case.
bool is_valid_sha256_hex(std::string_view text);

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_epoch();

// Keeps only ASCII letters, digits, ".", "_" and "-".
std::string sanitize_version_for_filename(std::string_view version);

}  // namespace updater
