#include "telemetry/sanitize.h"

#include <array>

#include "util/secret_mask.h"
#include "util/text.h"

namespace telemetry {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// Replaces "<prefix><run>" by `marker` wherever the run of key characters
// right after the prefix is longer than 5.
std::string mask_keys(std::string_view s, std::string_view prefix, std::string_view marker) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(prefix, pos);
    if (at == std::string_view::npos) break;
    std::size_t run_end = at + prefix.size();
    while (run_end < s.size() && is_key_char(s[run_end])) ++run_end;
    if (run_end - (at + prefix.size()) > 5) {
      out.append(s.substr(pos, at - pos)).append(marker);
    } else {
      out.append(s.substr(pos, run_end - pos));
    }
    pos = run_end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string mask_titles(std::string_view s) {
  static constexpr std::string_view open = "《", close = "》";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(open, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = s.find(close, at + open.size());
    if (end == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos)).append("《<DOC>》");
    pos = end + close.size();
  }
  out.append(s.substr(pos));
  return out;
}

// A path ends at a line break, a quote or one of the listed ASCII marks;
// other white space belongs to it (folder and file names hold spaces).
bool ends_path(char32_t c) {
  switch (c) {
    case '"': case '\'': case ')': case ',': case ';': case '>': case ']': case '`': case '|': case '}':
    case '\n': case '\r': case '\v': case '\f': case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The end of a path starting at `from`: the first mark that ends it, or the
// end of the text; white space right before that end is not part of it.
std::size_t path_end(std::string_view s, std::size_t from) {
  std::size_t pos = from, end = s.size();
  while (pos < s.size()) {
    std::size_t here = pos;
    if (ends_path(util::next_scalar(s, pos))) {
      end = here;
      break;
    }
  }
  while (end > from) {
    std::size_t back = end - 1;
    while (back > from && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    std::size_t p = back;
    if (!util::is_white_space(util::next_scalar(s, p))) break;
    end = back;
  }
  return end;
}

// The end of a web address: white space ends it too.
std::size_t address_end(std::string_view s, std::size_t from) {
  std::size_t pos = from;
  while (pos < s.size()) {
    std::size_t here = pos;
    char32_t c = util::next_scalar(s, pos);
    if (ends_path(c) || util::is_white_space(c)) return here;
  }
  return s.size();
}

bool short_alnum(std::string_view ext, std::size_t min_len) {
  if (ext.size() < min_len || ext.size() > 8) return false;
  for (char c : ext)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// Suffix of a path under a known prefix: ".<ext>" of its last component.
std::string component_suffix(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = name.substr(dot + 1);
  return short_alnum(ext, 0) ? std::string(".").append(util::ascii_lower(ext)) : "";
}

// Suffix of a drive-letter or UNC path: the text after its last dot or
// separator.
std::string drive_suffix(std::string_view path) {
  if (path.find('.') == std::string_view::npos) return "";
  std::string_view tail = path.substr(path.find_last_of("./\\") + 1);
  return short_alnum(tail, 1) ? std::string(".").append(util::ascii_lower(tail)) : "";
}

std::string marker(const std::string& suffix) { return "<LOCAL_PATH" + suffix + ">"; }

std::string mask_prefixed_paths(std::string_view s, std::string_view prefix,
                                std::string (*suffix)(std::string_view) = component_suffix) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(prefix, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = path_end(s, at + prefix.size());
    out.append(s.substr(pos, at - pos)).append(marker(suffix(s.substr(at, end - at))));
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter, ":" and a separator start a drive path; "x://" is the end of a
// web address's scheme, whose address ends at white space as well.
std::string mask_drive_paths(std::string_view s) {
  std::string out;
  std::size_t pos = 0, copied = 0;
  while (pos + 2 < s.size()) {
    if (is_ascii_letter(s[pos]) && s[pos + 1] == ':' && (s[pos + 2] == '\\' || s[pos + 2] == '/')) {
      const bool address = s.substr(pos + 1).starts_with("://");
      std::size_t end = address ? address_end(s, pos + 3) : path_end(s, pos + 3);
      out.append(s.substr(copied, pos - copied)).append(marker(drive_suffix(s.substr(pos, end - pos))));
      pos = copied = end;
    } else {
      ++pos;
    }
  }
  out.append(s.substr(copied));
  return out;
}

bool is_base64url(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

std::size_t base64url_run(std::string_view s, std::size_t from) {
  while (from < s.size() && is_base64url(s[from])) ++from;
  return from;
}

// A JWT: three Base64url parts joined by dots, the first an encoded JSON
// object ("eyJ"); an unsigned one has an empty third part.
std::string mask_jwts(std::string_view s) {
  std::string out;
  std::size_t pos = 0, search = 0;
  while (true) {
    std::size_t at = s.find("eyJ", search);
    if (at == std::string_view::npos) break;
    std::size_t end1 = base64url_run(s, at);
    std::size_t end2 = end1 < s.size() && s[end1] == '.' ? base64url_run(s, end1 + 1) : end1;
    bool jwt = end1 - at >= 10 && end2 - end1 > 2 && end2 < s.size() && s[end2] == '.';
    if (!jwt) {
      search = at + 3;
      continue;
    }
    std::size_t end3 = base64url_run(s, end2 + 1);
    out.append(s.substr(pos, at - pos)).append("[REDACTED_TOKEN]");
    pos = search = end3;
  }
  out.append(s.substr(pos));
  return out;
}

// Where people's files live: the macOS places and their Linux counterparts.
// "/private/var/" comes before "/var/" and "/run/media/" before "/media/" so
// that each is masked whole.
constexpr std::array<std::string_view, 14> kPathPrefixes = {
    "/Users/", "/home/",       "/Volumes/", "/private/var/", "/var/", "/root/", "/tmp/",
    "/mnt/",   "/run/media/", "/media/",   "/srv/",         "/data/", "/opt/", "~/"};

std::string sanitize_text(std::string_view text, std::size_t limit, const std::vector<std::string>& held) {
  std::string s = util::from_utf8_lossy(text);
  if (util::trim(s).empty()) return "";
  s = util::mask_secrets(s, held);
  s = mask_keys(s, "Bearer ", "Bearer [REDACTED]");
  s = mask_keys(s, "bearer ", "Bearer [REDACTED]");
  s = mask_keys(s, "sk-", "[REDACTED_API_KEY]");
  s = mask_keys(s, kAdminKeyPrefix, "[REDACTED_ADMIN_KEY]");
  s = mask_keys(s, kRefreshTokenPrefix, "[REDACTED_REFRESH_TOKEN]");
  s = mask_jwts(s);
  s = mask_titles(s);
  for (std::string_view prefix : kPathPrefixes) s = mask_prefixed_paths(s, prefix);
  s = mask_prefixed_paths(s, "\\\\", drive_suffix);  // UNC: \\server\share\...
  s = mask_drive_paths(s);
  if (util::scalar_count(s) > limit) s = util::truncate_chars(s, limit) + "…";
  return s;
}

util::Json sanitize_at(const util::Json& v, int depth, const std::vector<std::string>& held) {
  if (v.is_string()) return sanitize_text(v.get_ref<const std::string&>(), 1200, held);
  if (!v.is_array() && !v.is_object()) return v;
  if (depth >= kMaxDetailDepth) return "[TRUNCATED]";
  if (v.is_array()) {
    util::Json out = util::Json::array();
    for (std::size_t i = 0; i < v.size() && i < 25; ++i) out.push_back(sanitize_at(v[i], depth + 1, held));
    return out;
  }
  util::Json out = util::Json::object();
  std::size_t kept = 0;
  for (auto it = v.begin(); it != v.end() && kept < 30; ++it, ++kept)
    out[it.key()] =
        util::is_secret_member_name(it.key()) ? util::Json("[REDACTED]") : sanitize_at(it.value(), depth + 1, held);
  return out;
}

}  // namespace

std::string sanitize_log_text(std::string_view text, std::size_t limit) {
  return sanitize_text(text, limit, util::held_secrets());
}

util::Json sanitize_json_value(const util::Json& value) { return sanitize_at(value, 0, util::held_secrets()); }

}  // namespace telemetry
