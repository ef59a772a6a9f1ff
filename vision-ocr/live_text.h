// The whole-page reading ("Live Text"): one transcript of an image in
// reading order, with a Japanese-first retry when the first looks thin, and
// its lines with synthetic boxes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recognition.h"

namespace vision_ocr {

class PageReader {
 public:
  virtual ~PageReader() = default;
  // The language identifiers the reader can read.
  virtual std::vector<std::string> supported_languages() = 0;
  // The image at `path`, or null when it is no readable image.
  virtual std::unique_ptr<DecodedImage> load(const std::string& path) = 0;
  // The transcript of the upright image with `locales` preferred in order;
  // none when the analysis fails.
  virtual std::optional<std::string> analyse(const DecodedImage& image, const std::vector<std::string>& locales) = 0;
};

// The chosen transcript, trimmed; none when no reading was possible. A null
// reader is a machine without the whole-page reader.
std::optional<std::string> runVisionKitLiveText(PageReader* reader, const std::string& path,
                                                bool preferJapaneseFirst);

// One line record per non-blank line, boxes dividing the page into equal
// bands from top to bottom, confidence 0.92.
std::vector<LineRecord> transcriptToOrderedLines(const std::string& transcript);

}  // namespace vision_ocr
