// Cleaning of diagnostic texts and details before they are written: keys and
// tokens, document titles and local paths are masked, texts are cut to a
// length and structured detail to a size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"

namespace telemetry {

// Prefixes of the online service's own secrets (administrator keys and
// refresh tokens); runs of more than 5 key characters after them are masked.
inline constexpr std::string_view kAdminKeyPrefix = "ts_admin_";
inline constexpr std::string_view kRefreshTokenPrefix = "ts_rt_";

// Containers nested deeper than this become the text "[TRUNCATED]", so that a
// hostile detail cannot exhaust the stack of the cleaning or the writer.
inline constexpr int kMaxDetailDepth = 32;

// The cleaned text: empty for blank input; otherwise every secret the
// application holds (util::held_secrets, by value, whatever its shape), bearer
// tokens, API keys, the service's secrets, JWTs, titles between 《 and 》 and
// local paths masked, then cut to `limit` characters followed by "…". A path
// (under a known root, "~/", a drive letter or "\\server") runs to the end of
// the text or to the next quote, line break, comma, semicolon, ")", ">", "]",
// "`", "|" or "}", spaces included. Invalid UTF-8 is replaced first. Never
// fails.
std::string sanitize_log_text(std::string_view text, std::size_t limit);

// The cleaned value: strings as above with the limit 1200, arrays cut to 25
// elements, objects to their 30 smallest keys, members with a secret's name
// (util::is_secret_member_name: key, token, secret, credential, password,
// authorization) masked as "[REDACTED]".
util::Json sanitize_json_value(const util::Json& value);

}  // namespace telemetry
