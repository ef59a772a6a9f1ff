// Full Unicode lower-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Lower-cases every character by the Unicode case mapping (the simple
// mapping, plus U+0130 to "i" and U+0307 as the full mapping asks). Invalid
// UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace util
