/*
 * Takes one transcript of an image and, when it is empty or short with CJK ideographs, weighs it
 * against a second one read with Japanese first. Line records are then built from a transcript
 * alone, so their boxes follow line order and not the image.
 */
#include "live_text.h"

#include <algorithm>

namespace vision_ocr {

namespace {

bool is_line_space(char32_t c) { return is_whitespace_or_newline(c) && !is_newline(c); }

std::string trimmed(const std::string& text) { return trim_scalars(text, is_whitespace_or_newline); }

}  // namespace

std::optional<std::string> runVisionKitLiveText(PageReader* reader, const std::string& path,
                                                bool preferJapaneseFirst) {
  if (reader == nullptr) return std::nullopt;
  auto image = reader->load(path);
  if (!image) return std::nullopt;
  const auto languages = reader->supported_languages();
  const auto first_mode = preferJapaneseFirst ? LocalePriorityMode::japaneseFirst : LocalePriorityMode::chineseFirst;
  auto first = reader->analyse(*image, buildOrderedLocales(languages, first_mode));
  if (!first) return std::nullopt;
  const std::string t1 = trimmed(*first);
  // The retry below would repeat this same locale order. An empty transcript is still returned as
  // a value, not as none.
  if (preferJapaneseFirst) return t1;

  const std::size_t c1 = nonWhitespaceCount(t1), k1 = kanaCount(t1);
  if (!(c1 == 0 || (c1 <= 64 && containsCjkIdeograph(t1)))) return t1;
  auto second = reader->analyse(*image, buildOrderedLocales(languages, LocalePriorityMode::japaneseFirst));
  // A failed retry never loses the first transcript.
  if (!second) return t1;
  const std::string t2 = trimmed(*second);
  const std::size_t c2 = nonWhitespaceCount(t2), k2 = kanaCount(t2);
  // More kana wins only if no characters are lost; otherwise the retry must be at least two
  // longer. With c1 = 10 and equal kana, 11 keeps t1 and 12 takes t2.
  if ((k1 < k2 && c2 >= c1) || c2 > c1 + 1) return t2;
  return t1;
}

std::vector<LineRecord> transcriptToOrderedLines(const std::string& transcript) {
  std::vector<std::string> pieces(1);
  for (std::size_t pos = 0; pos < transcript.size();) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(transcript, pos);
    if (is_newline(c)) pieces.emplace_back();
    else pieces.back().append(transcript, at, pos - at);
  }
  std::vector<std::string> kept;
  for (const auto& piece : pieces) {
    std::string line = trim_scalars(piece, is_line_space);
    // Blank lines go before the bands are sized, so they leave no gaps.
    if (!line.empty()) kept.push_back(std::move(line));
  }
  std::vector<LineRecord> out;
  const double n = static_cast<double>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    LineRecord line;
    line.text = kept[i];
    line.confidence = 0.92;
    line.box[0] = 0;
    // Of three lines, the second spans 0.3333 to 0.6667, sharing its edges with its neighbours.
    line.box[1] = std::min(1.0, round4(static_cast<double>(i) / n));
    line.box[2] = 1;
    line.box[3] = std::min(1.0, round4(static_cast<double>(i + 1) / n));
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vision_ocr
