// One recognition pass over an image file, its rotation vote, and the
// orientation probe. The decisions run on a Recogniser: Tesseract in the
// tool, fakes in tests.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records.h"
#include "text_measures.h"

namespace vision_ocr {

// A point as a fraction of the image, origin at the bottom-left, y upward.
struct Point {
  double x = 0, y = 0;
};

// One recognised text region.
struct Observation {
  std::optional<std::string> text;  // the top candidate's string; none without a candidate
  float confidence = 0;             // the top candidate's confidence, 0 to 1
  double x = 0, y = 0, width = 0, height = 0;  // bounding box, origin bottom-left
  // Corners taken along the text's own direction: the top-left corner is
  // where the line starts, on its top side.
  Point top_left, top_right, bottom_left;
};

// A decoded image, owned by whoever decoded it.
class DecodedImage {
 public:
  virtual ~DecodedImage() = default;
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // The language identifiers the recogniser reads, or an error.
  virtual std::expected<std::vector<std::string>, std::string> supported_languages() = 0;
  // Reads the image file at `path`, languages earlier in the list preferred.
  // Fails with a description when the file cannot be read or recognised.
  virtual std::expected<std::vector<Observation>, std::string> read_file(const std::string& path,
                                                                          const std::vector<std::string>& languages,
                                                                          bool detect_language) = 0;
  // Decodes the file's first image; null when it cannot.
  virtual std::unique_ptr<DecodedImage> decode(const std::string& path) = 0;
  // Reads a decoded image shown with an EXIF orientation (3, 6 or 8), with
  // the recogniser's default languages. Coordinates are those of the image
  // as shown.
  virtual std::expected<std::vector<Observation>, std::string> read_image(const DecodedImage& image,
                                                                           int orientation) = 0;
};

struct VisionPassResult {
  bool ok = false;
  std::vector<LineRecord> lines;
  int suggestedRotationCw = 0;
  double orientationConfidence = 0;
  std::optional<std::string> errorText;
};

VisionPassResult runVisionHorizontalSinglePass(Recogniser& recogniser, const std::string& path,
                                               LocalePriorityMode mode);
// The clockwise turn that makes the observation's line upright, or none.
std::optional<int> classifyObservationRotationCw(const Observation& o);

struct ProbeResult {
  int cw = 0;
  double conf = 0;
};
ProbeResult probeFallbackOrientationCw(Recogniser& recogniser, const std::string& path);

}  // namespace vision_ocr
