// Text measures and recognition language order of ts-vision-ocr: pure
// functions of their inputs, walking text as Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace vision_ocr {

enum class LocalePriorityMode { chineseFirst = 0, japaneseFirst = 1, european = 2 };

// The mode's priority table: identifiers put first, in this order.
const std::vector<std::string>& priority_table(LocalePriorityMode mode);
// The languages a pass uses when the recogniser reports none.
const std::vector<std::string>& fallback_table(LocalePriorityMode mode);

using util::append_utf8;
using util::next_scalar;

// Space separators, the tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
bool is_whitespace_or_newline(char32_t c);
// U+000A to U+000D, U+0085, U+2028, U+2029.
bool is_newline(char32_t c);

std::size_t nonWhitespaceCount(std::string_view text);
bool containsCjkIdeograph(std::string_view text);
std::size_t kanaCount(std::string_view text);
std::size_t europeanDiacriticCount(std::string_view text);
// ASCII letters and U+00C0 to U+024F but the multiplication and division signs.
bool is_latin_letter(char32_t c);

// The table's supported identifiers first (table order), then every other
// supported identifier in its own order; each identifier once.
std::vector<std::string> buildOrderedLocales(const std::vector<std::string>& supported, LocalePriorityMode mode);

// How many of an ordered list's languages one recognition pass loads.
inline constexpr std::size_t kPassLanguages = 3;
// The languages a pass loads from its ordered list: the first
// kPassLanguages, and en-US after them when the list holds it. Loading
// every language makes each pass try every model on every word.
std::vector<std::string> passLocales(const std::vector<std::string>& ordered);

// `text` without leading and trailing characters for which `strip` holds.
std::string trim_scalars(std::string_view text, bool (*strip)(char32_t));

}  // namespace vision_ocr

namespace vision_ocr {

// Removes the blanks (spaces and tabs) that stand between two CJK
// characters (ideographs, kana, CJK punctuation, full-width forms), where
// the recogniser put word gaps that the script does not have. Hangul keeps
// its spaces.
std::string remove_blanks_between_cjk(std::string_view text);

}  // namespace vision_ocr
