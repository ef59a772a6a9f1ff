// The recogniser and the whole-page reader on Tesseract 5 and Leptonica.
//
// A pass reads the levelled page with the LSTM models and automatic
// segmentation, in the languages that detection picks (language_choice.h),
// also for the European pass, whose detection is off (see read_file). Each
// line's turn is its block's orientation, or the page's orientation
// (Tesseract's script and orientation detection) when the layout gave none
// and the upright reading was poor. The readings of one image are
// remembered for all its passes. The whole-page reader reads the page
// upright: automatic segmentation, scaled 2x when small (horizontal), or
// the vertical models with vertical-block segmentation (vertical).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live_text.h"
#include "recognition.h"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace vision_ocr {

class TesseractPageTexts;

// Images above this many pixels are refused from their header.
inline constexpr unsigned long long kMaxImagePixels = 100'000'000ULL;

struct LanguageData {
  const char* identifier;   // the recogniser's language identifier
  const char* traineddata;  // Tesseract's model
  const char* vertical;     // its vertical model, or null
};
// The tool's languages in the order it reports them.
const std::vector<LanguageData>& language_map();
// The entry of `identifier`, or null.
const LanguageData* language_data(const std::string& identifier);

// A decoded Leptonica image.
class PixImage : public DecodedImage {
 public:
  explicit PixImage(Pix* pix) : pix_(pix) {}
  ~PixImage() override;
  PixImage(const PixImage&) = delete;
  PixImage& operator=(const PixImage&) = delete;
  Pix* pix() const { return pix_; }

 private:
  Pix* pix_;
};

// Pixel size from the file's header; (0, 0) when it is no readable image.
std::pair<long, long> image_pixel_size(const std::string& path);
// Decodes the first image of the file: "image_too_large" above
// kMaxImagePixels (nothing decoded), "not a readable image file" when the
// header or the data cannot be read.
std::expected<std::unique_ptr<PixImage>, std::string> load_image(const std::string& path);

// The Tesseract instances of one run, one per language string, made when
// first needed and kept for later images.
class TesseractEngines {
 public:
  // `tessdata`: the folder of the traineddata files.
  explicit TesseractEngines(std::filesystem::path tessdata);
  ~TesseractEngines();
  TesseractEngines(const TesseractEngines&) = delete;
  TesseractEngines& operator=(const TesseractEngines&) = delete;

  // Identifiers whose model is installed, in the map's order.
  const std::vector<std::string>& installed() const { return installed_; }
  bool has_vertical_model() const;
  // "+"-joined models of the preferred installed identifiers (passLocales;
  // unknown ones left out); with `vertical_first`, their vertical models
  // come first.
  std::string model_string(const std::vector<std::string>& identifiers, bool vertical_first) const;
  // The instance for a model string, or null when Tesseract cannot load it.
  tesseract::TessBaseAPI* api(const std::string& models);
  // The model strings that could not be loaded so far, "+"-joined.
  const std::string& unloadable() const { return unloadable_; }
  // The clockwise turn that makes the page upright, by orientation
  // detection; 0 when it cannot tell.
  int page_turn(Pix* pix);
  // The remembered readings of the last decoded image turned `turn`
  // degrees; null when `pix` is not that image.
  TesseractPageTexts* remembered_texts(Pix* pix, int turn);
  // load_image of the file, decoded once for all the readings of one image:
  // the last file's image is kept while its path, size and modification
  // time stay the same.
  std::expected<std::unique_ptr<PixImage>, std::string> image(const std::string& path);

 private:
  struct LastImage;
  std::filesystem::path tessdata_;
  std::vector<std::string> installed_;
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> apis_;
  std::string unloadable_;
  std::unique_ptr<tesseract::TessBaseAPI> osd_;
  bool osd_failed_ = false;
  std::unique_ptr<LastImage> last_image_;
};

class TesseractRecogniser : public Recogniser {
 public:
  explicit TesseractRecogniser(TesseractEngines& engines) : engines_(engines) {}
  std::expected<std::vector<std::string>, std::string> supported_languages() override;
  std::expected<std::vector<Observation>, std::string> read_file(const std::string& path,
                                                                  const std::vector<std::string>& languages,
                                                                  bool detect_language) override;
  std::unique_ptr<DecodedImage> decode(const std::string& path) override;
  std::expected<std::vector<Observation>, std::string> read_image(const DecodedImage& image,
                                                                   int orientation) override;

 private:
  std::expected<std::vector<Observation>, std::string> read_pix(Pix* pix, const std::vector<std::string>& languages);
  TesseractEngines& engines_;
};

class TesseractPageReader : public PageReader {
 public:
  TesseractPageReader(TesseractEngines& engines, bool vertical) : engines_(engines), vertical_(vertical) {}
  std::vector<std::string> supported_languages() override { return engines_.installed(); }
  std::unique_ptr<DecodedImage> load(const std::string& path) override;
  std::optional<std::string> analyse(const DecodedImage& image, const std::vector<std::string>& locales) override;

 private:
  TesseractEngines& engines_;
  bool vertical_;
};

}  // namespace vision_ocr
