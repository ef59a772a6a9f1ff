// Text helpers shared by every module: Unicode white space, scalar counts,
// lossy UTF-8 decoding and ASCII case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes every leading and trailing White_Space character. Invalid UTF-8 in
// the middle is kept as it is; an invalid byte at either end stops the trim.
std::string trim(std::string_view s);
// Removes the trailing White_Space characters only.
std::string trim_end(std::string_view s);

// Number of Unicode scalar values; an invalid sequence counts as one (U+FFFD).
std::size_t scalar_count(std::string_view s);

// Keeps at most `max_chars` scalar values of valid UTF-8 text.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Lower-cases A-Z only; every other byte is left as it is.
std::string ascii_lower(std::string_view s);
// Upper-cases a-z only.
std::string ascii_upper(std::string_view s);

// Every byte but ASCII letters, digits, "-._~" and those in `keep` as %XX,
// with upper-case hexadecimal digits.
std::string percent_encoded(std::string_view s, std::string_view keep = "");

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes the scalar at `pos` and advances `pos`; invalid input yields U+FFFD
// and advances past the maximal invalid subpart.
char32_t next_scalar(std::string_view s, std::size_t& pos);

}  // namespace util
