/*
 * Works on UTF-8 text and language lists without keeping state between calls, apart from constant
 * tables. The counting functions share one loop that decodes a scalar at a time and applies a
 * range test, so results are in characters, not bytes. Language selection runs in two steps: the
 * supported identifiers are ordered by a mode's table, then cut to a short list for a pass.
 * Trimming and blank removal decode only to decide, and copy the original bytes.
 */
#include "text_measures.h"

#include <algorithm>

namespace vision_ocr {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

template <class Pred>
std::size_t count_if_scalar(std::string_view text, Pred pred) {
  // The loop header has no increment: next_scalar moves pos past the scalar it decodes.
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();)
    if (pred(next_scalar(text, pos))) ++n;
  return n;
}

}  // namespace

const std::vector<std::string>& priority_table(LocalePriorityMode mode) {
  // Function-local statics are built on the first call and live until the program ends, so callers
  // may keep the returned reference.
  static const std::vector<std::string> chinese = {"zh-Hans", "zh-Hant", "ja-JP", "yue-Hant", "yue-Hans", "ko-KR", "en-US"};
  static const std::vector<std::string> japanese = {"ja-JP", "zh-Hant", "zh-Hans", "yue-Hant", "yue-Hans", "ko-KR", "en-US"};
  static const std::vector<std::string> european = {"de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR", "nl-NL", "pl-PL",
                                                    "sv-SE", "da-DK", "no-NO", "cs-CZ", "ro-RO", "en-US"};
  switch (mode) {
    case LocalePriorityMode::chineseFirst: return chinese;
    case LocalePriorityMode::japaneseFirst: return japanese;
    // Leaving the switch here also gives any value outside the enumerators the European table, so
    // every path returns a valid reference.
    case LocalePriorityMode::european: break;
  }
  return european;
}

const std::vector<std::string>& fallback_table(LocalePriorityMode mode) {
  static const std::vector<std::string> chinese = {"zh-Hans", "zh-Hant", "ja-JP", "ko-KR", "en-US"};
  static const std::vector<std::string> japanese = {"ja-JP", "zh-Hant", "zh-Hans", "ko-KR", "en-US"};
  static const std::vector<std::string> european = {"de-DE", "fr-FR", "es-ES", "it-IT", "en-US"};
  switch (mode) {
    case LocalePriorityMode::chineseFirst: return chinese;
    case LocalePriorityMode::japaneseFirst: return japanese;
    case LocalePriorityMode::european: break;
  }
  return european;
}

bool is_newline(char32_t c) { return in(c, 0x0A, 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool is_whitespace_or_newline(char32_t c) {
  // The tab, the newlines and the space separators (Unicode category Zs).
  return c == 0x09 || is_newline(c) || c == 0x20 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t nonWhitespaceCount(std::string_view text) {
  return count_if_scalar(text, [](char32_t c) { return !is_whitespace_or_newline(c); });
}

// Kana and CJK punctuation lie outside these ranges, so text written only in kana gives false.
bool containsCjkIdeograph(std::string_view text) {
  return count_if_scalar(text, [](char32_t c) {
           return in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) || in(c, 0xF900, 0xFAFF);
         }) > 0;
}

std::size_t kanaCount(std::string_view text) {
  return count_if_scalar(text, [](char32_t c) { return in(c, 0x3040, 0x30FF); });
}

std::size_t europeanDiacriticCount(std::string_view text) {
  return count_if_scalar(text, [](char32_t c) { return in(c, 0xC0, 0x24F) || c == 0xA7; });
}

bool is_latin_letter(char32_t c) {
  return in(c, 'A', 'Z') || in(c, 'a', 'z') || (in(c, 0xC0, 0x24F) && c != 0xD7 && c != 0xF7);
}

std::vector<std::string> buildOrderedLocales(const std::vector<std::string>& supported, LocalePriorityMode mode) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& id : priority_table(mode))
    if (std::find(supported.begin(), supported.end(), id) != supported.end()) add(id);
  // Appends what the table did not place; add skips identifiers already present, including repeats
  // within supported. With chineseFirst, en-US, fr-FR, ko-KR becomes ko-KR, en-US, fr-FR.
  for (const auto& id : supported) add(id);
  return out;
}

std::vector<std::string> passLocales(const std::vector<std::string>& ordered) {
  // The min keeps the end iterator in range when the list has fewer than kPassLanguages entries,
  // or none.
  std::vector<std::string> out(ordered.begin(), ordered.begin() + std::min(ordered.size(), kPassLanguages));
  const bool has_english = std::find(ordered.begin(), ordered.end(), "en-US") != ordered.end();
  // The result can therefore hold one more than kPassLanguages: zh-Hans, zh-Hant, ja-JP, ko-KR,
  // en-US gives the first three and en-US.
  if (has_english && std::find(out.begin(), out.end(), "en-US") == out.end()) out.push_back("en-US");
  return out;
}

std::string trim_scalars(std::string_view text, bool (*strip)(char32_t)) {
  // These start values mean that nothing was kept: if strip holds for every character, or text is
  // empty, begin stays at or above end and the result is empty. For " a b " with blanks stripped,
  // begin becomes 1 and end 4, which keeps the inner blank.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!strip(next_scalar(text, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace vision_ocr

namespace vision_ocr {

namespace {

bool is_cjk(char32_t c) {
  auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // Wider than the test in containsCjkIdeograph. It includes U+3000, so an ideographic space
  // counts as a CJK neighbour and is itself never removed.
  return in(0x3000, 0x303F) || in(0x3040, 0x30FF) || in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) ||
         in(0xF900, 0xFAFF) || in(0xFF00, 0xFFEF);
}

}  // namespace

std::string remove_blanks_between_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_cjk = false;
  std::string pending;  // blanks held until the next character decides
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (c == ' ' || c == '\t') {
      pending.append(text, at, pos - at);
      continue;
    }
    // Held blanks are dropped only when both neighbours are CJK: "日 本 a" becomes "日本 a". Leading
    // blanks stay because after_cjk starts false.
    if (!(after_cjk && is_cjk(c))) out += pending;
    pending.clear();
    out.append(text, at, pos - at);
    after_cjk = is_cjk(c);
  }
  // Trailing blanks have no right-hand neighbour, so they are kept.
  return out + pending;
}

}  // namespace vision_ocr
