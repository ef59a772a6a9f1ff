// Identifiers: a prefix and lowercase hex digits from a random v4 UUID.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The 32 hex digits of a fresh random version-4 UUID, without hyphens.
std::string uuid_v4_hex();

// `prefix` followed by the first `digits` (at most 32) hex digits of a fresh UUID.
std::string new_id(std::string_view prefix, std::size_t digits);

}  // namespace util
