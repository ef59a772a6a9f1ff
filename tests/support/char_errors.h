// Character errors of a reading against its reference text, as the OCR
// tests and the scans benchmark count them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// The text as compared: Unicode scalars with white space (and form feeds)
// dropped for ideographic text, or each run of it one space, none at the ends.
std::u32string comparable_text(std::string_view text, bool ideographic);

// Insertions, deletions and substitutions that turn `a` into `b`.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b);

}  // namespace testsupport
