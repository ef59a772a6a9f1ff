// The excerpt of a block's text shown with a search hit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// The width of every search snippet, in characters.
inline constexpr std::size_t kSnippetChars = 180;

// Collapses white space runs to one space (trimming both ends); a text of at
// most `max_chars` characters is returned so. Otherwise a window of
// `max_chars` characters starting max_chars/3 before the earliest match of
// any term (compared lower-cased), or at the start when none matches, with
// "…" before it unless it starts the text and after it unless it reaches
// the end. Lower-casing may lengthen the text; positions found in the
// lower-cased text are clamped to the collapsed one. Never fails.
std::string make_snippet(std::string_view text, const std::vector<std::string>& terms, std::size_t max_chars);

}  // namespace db
