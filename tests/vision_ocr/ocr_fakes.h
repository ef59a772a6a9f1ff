// Stand-ins for the recogniser and the whole-page reader, so that the OCR
// tool's decisions run on scripted readings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision-ocr/live_text.h"
#include "vision-ocr/recognition.h"

namespace ocrtest {

using vision_ocr::Observation;

// A line of `text` read with `confidence`, standing so that it needs a turn
// of `rotation` degrees clockwise; its box spans the middle of the page.
inline Observation line(const std::string& text, float confidence, int rotation = 0) {
  Observation o;
  o.text = text;
  o.confidence = confidence;
  o.x = 0.1, o.y = 0.4, o.width = 0.8, o.height = 0.05;
  const double x0 = 0.1, x1 = 0.9, y0 = 0.4, y1 = 0.45;
  switch (rotation) {
    case 180: o.top_left = {x1, y0}, o.top_right = {x0, y0}, o.bottom_left = {x1, y1}; break;
    case 270: o.top_left = {x1, 0.9}, o.top_right = {x1, 0.1}, o.bottom_left = {x0, 0.9}; break;
    case 90: o.top_left = {x0, 0.1}, o.top_right = {x0, 0.9}, o.bottom_left = {x1, 0.1}; break;
    default: o.top_left = {x0, y1}, o.top_right = {x1, y1}, o.bottom_left = {x0, y0}; break;
  }
  return o;
}

inline std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

using Reading = std::vector<Observation>;

// Answers each pass by the first language it is given ("zh-Hans" for
// chineseFirst, "ja-JP" for japaneseFirst, "de-DE" for european) and each
// probe row by its orientation; records what was asked.
class FakeRecogniser : public vision_ocr::Recogniser {
 public:
  std::vector<std::string> languages = {"en-US", "de-DE", "fr-FR", "ja-JP", "zh-Hans", "zh-Hant", "ko-KR"};
  std::optional<std::string> languages_error;
  std::map<std::string, Reading> passes;       // by first language; missing = failure
  std::string pass_error = "the operation couldn't be completed";
  bool decodes = true;
  std::map<int, Reading> probe_rows;           // by orientation; missing = failure

  std::vector<std::vector<std::string>> pass_languages;  // every pass, in order
  std::vector<bool> pass_detect_language;
  std::vector<int> probed;                     // orientations read

  std::expected<std::vector<std::string>, std::string> supported_languages() override {
    if (languages_error) return std::unexpected(*languages_error);
    return languages;
  }
  std::expected<Reading, std::string> read_file(const std::string&, const std::vector<std::string>& langs,
                                                bool detect_language) override {
    pass_languages.push_back(langs);
    pass_detect_language.push_back(detect_language);
    auto found = langs.empty() ? passes.end() : passes.find(langs.front());
    if (found == passes.end()) return std::unexpected(pass_error);
    return found->second;
  }
  std::unique_ptr<vision_ocr::DecodedImage> decode(const std::string&) override {
    if (!decodes) return nullptr;
    return std::make_unique<vision_ocr::DecodedImage>();
  }
  std::expected<Reading, std::string> read_image(const vision_ocr::DecodedImage&, int orientation) override {
    probed.push_back(orientation);
    auto found = probe_rows.find(orientation);
    if (found == probe_rows.end()) return std::unexpected(std::string("probe failed"));
    return found->second;
  }
  // The first language of every pass: which modes ran.
  std::vector<std::string> modes() const {
    std::vector<std::string> out;
    for (const auto& l : pass_languages) out.push_back(l.empty() ? "" : l.front());
    return out;
  }
};

// Answers each analysis by its first locale; records every analysis.
class FakePageReader : public vision_ocr::PageReader {
 public:
  std::vector<std::string> languages = {"en-US", "ja-JP", "zh-Hans"};
  bool loads = true;
  std::map<std::string, std::string> transcripts;  // by first locale; missing = failure
  std::vector<std::string> analysed;                // first locale of every analysis

  std::vector<std::string> supported_languages() override { return languages; }
  std::unique_ptr<vision_ocr::DecodedImage> load(const std::string&) override {
    if (!loads) return nullptr;
    return std::make_unique<vision_ocr::DecodedImage>();
  }
  std::optional<std::string> analyse(const vision_ocr::DecodedImage&, const std::vector<std::string>& locales) override {
    analysed.push_back(locales.empty() ? "" : locales.front());
    auto found = locales.empty() ? transcripts.end() : transcripts.find(locales.front());
    if (found == transcripts.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace ocrtest
