/*
 * Judges an endpoint address by its authority alone. The address is trimmed, the authority is cut
 * out as a view, its UTF-8 is checked and its characters are walked one by one; path and query
 * play no part.
 */
#include "net/endpoint_address.h"

#include <algorithm>

#include "util/text.h"

namespace net {

namespace {

// An ASCII letter, then letters, digits, "+", "-" or ".".
bool is_url_scheme(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string_view url_authority(std::string_view url) {
  // Only a real scheme counts: in "a.com/x?u=http://10.0.0.1" the "://"
  // sits in the query.
  if (auto p = url.find("://"); p != std::string_view::npos && is_url_scheme(url.substr(0, p)))
    url.remove_prefix(p + 3);
  if (auto end = url.find_first_of("/?#"); end != std::string_view::npos) url = url.substr(0, end);
  return url;
}

bool has_ambiguous_authority(std::string_view url) {
  // The authority is a view into this copy, so the copy has to live until the loop ends.
  const std::string trimmed = util::trim(url);
  const std::string_view authority = url_authority(trimmed);
  // Comes first, so the loop below decodes well-formed text only.
  if (!util::is_valid_utf8(authority)) return true;
  for (std::size_t pos = 0; pos < authority.size();) {
    char32_t c = util::next_scalar(authority, pos);
    if (c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || util::is_white_space(c)) return true;
  }
  return false;
}

std::expected<void, std::string> check_endpoint_address(std::string_view url) {
  if (has_ambiguous_authority(url)) return std::unexpected("模型接口地址无效: " + util::trim(url));
  return {};
}

}  // namespace net
