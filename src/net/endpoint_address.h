// Checks on the text of an endpoint address that decide whether the host it
// names can be judged at all: clients disagree on which host an authority
// with a backslash, a control character or white space names (libcurl and
// Python send "http://10.0.0.1\@evil.example/v1" to evil.example), so such
// an address is refused wherever one is accepted.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace net {

// The authority of an address that is already trimmed: after a well-formed
// scheme's "://" (the whole text when there is none), up to the first "/",
// "?" or "#".
std::string_view url_authority(std::string_view trimmed_url);

// True when the authority of `url` (trimmed of white space first) holds a
// backslash, a control character (C0, DEL or C1), white space or invalid
// UTF-8.
bool has_ambiguous_authority(std::string_view url);

// Nothing for an address whose authority is unambiguous; otherwise the
// refusal "模型接口地址无效: {url}" with the trimmed address.
std::expected<void, std::string> check_endpoint_address(std::string_view url);

}  // namespace net
