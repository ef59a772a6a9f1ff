/*
 * Reads version texts leniently and orders them, and holds small helpers for digests, time and
 * file names. compare_semver parses both texts itself, so callers pass them raw. Unreadable input
 * yields zeros instead of an error.
 */
#include "updater/version.h"

#include <charconv>
#include <chrono>

#include "util/text.h"

namespace updater {

namespace {

// A decimal piece as an unsigned 64-bit number (a leading "+" accepted);
// anything else is 0.
std::uint64_t read_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be digits: "3rc" gives 0, not 3, and so does a number too large for 64
  // bits.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return value;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  std::string trimmed = util::trim(text);
  std::string_view s = trimmed;
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  SemVer out;
  // The dash is looked for before the plus, so "1.0+a-b" gets the tag "b" and then loses "+a",
  // leaving 1.0.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string tag = util::ascii_lower(util::trim(s.substr(dash + 1)));
    // A bare trailing dash, as in "1.2-", counts as no tag.
    if (!tag.empty()) out.pre = std::move(tag);
    s = s.substr(0, dash);
  }
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::uint64_t* part : parts) {
    auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    *part = read_number(piece);
    // Parts not reached keep their 0, so "v1.2" reads as 1, 2, 0.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numbers compare as numbers, so "1.10.0" is above "1.9.0", and "1.2.0" is above "1.2.0-rc1". Tags
// compare as text, which puts "rc.10" below "rc.9".
std::strong_ordering compare_semver(std::string_view a, std::string_view b) {
  SemVer x = parse_semver(a);
  SemVer y = parse_semver(b);
  if (auto c = x.major <=> y.major; c != 0) return c;
  if (auto c = x.minor <=> y.minor; c != 0) return c;
  if (auto c = x.patch <=> y.patch; c != 0) return c;
  if (!x.pre && !y.pre) return std::strong_ordering::equal;
  if (!x.pre) return std::strong_ordering::greater;
  if (!y.pre) return std::strong_ordering::less;
  return *x.pre <=> *y.pre;
}

std::string default_min_version() { return "0.1.0"; }

bool is_valid_sha256_hex(std::string_view text) {
  // Only this copy is trimmed; a caller that uses the text afterwards has to trim it too.
  std::string t = util::trim(text);
  if (t.size() != 64) return false;
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::int64_t now_epoch() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::int64_t>(secs.count());
}

std::string sanitize_version_for_filename(std::string_view version) {
  std::string out;
  for (char c : version) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    // Other characters vanish without a substitute, so "1.0+1" becomes "1.01", and the result may
    // be empty.
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace updater
