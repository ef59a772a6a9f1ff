/*
 * Turns image files into recognised text with Tesseract and Leptonica. Files are decoded and
 * normalised once, a recogniser or page reader picks installed languages, and its results go back
 * as observations in fractions of the given image or as one plain text. Recogniser and page reader
 * hold a reference to one engines object, which must outlive them and owns the Tesseract
 * instances, the last decoded image and that image's readings by turn. Handles to that image are
 * clones of one Pix, and the shared pointer is how a later pass finds the earlier readings.
 */
#include "tesseract_readers.h"

#include "tesseract_page_texts.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstdint>

namespace vision_ocr {

namespace {

// A reading better than this (mean line confidence, weighted by visible
// characters) is taken as upright without asking for the page's orientation.
constexpr double kUprightConfidence = 0.7;
// Orientation detection tries pages with at least this many characters.
constexpr const char* kOsdMinCharacters = "10";

// Tesseract's messages go nowhere: the records carry what went wrong.
const std::vector<std::string> kQuietName = {"debug_file"};
const std::vector<std::string> kQuietValue = {"/dev/null"};

// Ten characters at 0.9 and thirty at 0.5 give (9 + 15) / 40 = 0.6, so long lines outweigh stray
// short ones.
double mean_confidence(const Reading& lines) {
  double weighted = 0, chars = 0;
  for (const auto& l : lines) {
    const auto n = static_cast<double>(nonWhitespaceCount(l.text));
    weighted += l.confidence * n;
    chars += n;
  }
  // No visible characters gives 0, which is below kUprightConfidence, so a blank reading also
  // leads to orientation detection.
  return chars > 0 ? weighted / chars : 0;
}

// True for an empty reading too, as all_of holds on an empty range; read_pix relies on this to try
// a turn when nothing was read upright.
bool layout_gave_no_turn(const Reading& lines) {
  return std::all_of(lines.begin(), lines.end(), [](const LineRead& l) { return l.turn == 0; });
}

// The observation of a line of `page`, in the source image of `width` x
// `height` pixels: the box as fractions (origin bottom-left) and its corners
// along the text.
Observation observation_of(const LineRead& line, const UprightPage& page, int width, int height) {
  Observation o;
  o.text = line.text;
  o.confidence = static_cast<float>(line.confidence);
  // Line boxes are in pixels of the turned and levelled page, so they must go through the same
  // page that produced the line.
  const PixelBox b = page.to_source(line.box);
  // Both turns are clockwise and add up: a line turned 270 on a page turned 180 gives 450 % 360 =
  // 90.
  const int turn = (line.turn + page.turn()) % 360;
  const double w = width > 0 ? width : 1, h = height > 0 ? height : 1;
  o.x = b.left / w;
  // Pixel rows count down from the top while fractions count up from the bottom. With h = 1000,
  // top 200 and bottom 300, y is 0.7 and height 0.1, so the upper edge lies at 0.8.
  o.y = 1 - b.bottom / h;
  o.width = (b.right - b.left) / w;
  o.height = (b.bottom - b.top) / h;
  const double x0 = o.x, x1 = o.x + o.width, y0 = o.y, y1 = o.y + o.height;
  // The corners are named as a reader of the text sees them, not as they lie in the image. At 90
  // the text runs up the page, so its top left is the box's lower left corner and its top right
  // the upper left one.
  switch (turn) {
    case 180: o.top_left = {x1, y0}, o.top_right = {x0, y0}, o.bottom_left = {x1, y1}; break;
    case 270: o.top_left = {x1, y1}, o.top_right = {x1, y0}, o.bottom_left = {x0, y1}; break;
    case 90: o.top_left = {x0, y0}, o.top_right = {x0, y1}, o.bottom_left = {x1, y0}; break;
    default: o.top_left = {x0, y1}, o.top_right = {x1, y1}, o.bottom_left = {x0, y0}; break;
  }
  return o;
}

// A colour map, an alpha channel or an odd depth made into what Tesseract reads.
Pix* normalised(Pix* pix) {
  // Takes ownership of the argument; each reset destroys the earlier image only after the new one
  // has been made from it. A conversion can fail and leave null, which is why the later steps test
  // `owned`.
  PixPtr owned(pix);
  if (pixGetColormap(owned.get()) != nullptr) owned.reset(pixRemoveColormap(owned.get(), REMOVE_CMAP_BASED_ON_SRC));
  // Transparent areas are blended onto white, so that colour values hidden under them do not reach
  // the recogniser.
  if (owned && pixGetDepth(owned.get()) == 32 && pixGetSpp(owned.get()) == 4)
    owned.reset(pixAlphaBlendUniform(owned.get(), 0xffffff00));
  if (owned) {
    const int d = pixGetDepth(owned.get());
    // Depths 1, 8 and 32 pass unchanged; others, such as 2, 4 or 16 bits, become 8-bit grey.
    if (d != 1 && d != 8 && d != 32) owned.reset(pixConvertTo8(owned.get(), 0));
  }
  return owned.release();
}

}  // namespace

const std::vector<LanguageData>& language_map() {
  // Built on the first call and never changed, so the pointers language_data returns stay valid
  // for later use.
  static const std::vector<LanguageData> map = {
      {"zh-Hans", "chi_sim", "chi_sim_vert"}, {"zh-Hant", "chi_tra", "chi_tra_vert"}, {"ja-JP", "jpn", "jpn_vert"},
      {"en-US", "eng", nullptr},  {"de-DE", "deu", nullptr}, {"fr-FR", "fra", nullptr}, {"es-ES", "spa", nullptr},
      {"it-IT", "ita", nullptr},  {"pt-BR", "por", nullptr}, {"nl-NL", "nld", nullptr}, {"pl-PL", "pol", nullptr},
      {"sv-SE", "swe", nullptr},  {"da-DK", "dan", nullptr}, {"no-NO", "nor", nullptr}, {"cs-CZ", "ces", nullptr},
      {"ro-RO", "ron", nullptr},  {"ko-KR", "kor", nullptr},
  };
  return map;
}

const LanguageData* language_data(const std::string& identifier) {
  for (const auto& l : language_map())
    if (identifier == l.identifier) return &l;
  return nullptr;
}

// Drops one reference only: Leptonica counts them, so the pixels live on while the engines or
// another handle keep a clone.
PixImage::~PixImage() { pixDestroy(&pix_); }

std::pair<long, long> image_pixel_size(const std::string& path) {
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
  if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &iscmap) != 0 || w < 0 || h < 0) return {0, 0};
  return {w, h};
}

std::expected<std::unique_ptr<PixImage>, std::string> load_image(const std::string& path) {
  const auto [w, h] = image_pixel_size(path);
  if (w <= 0 || h <= 0) return std::unexpected("not a readable image file");
  // Widened before multiplying, so the product cannot overflow where long has 32 bits. 10000 x
  // 10000 is exactly the limit and still passes.
  if (static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > kMaxImagePixels)
    return std::unexpected("image_too_large");
  // A readable header does not promise readable data, so the decoded result is checked again.
  Pix* pix = pixRead(path.c_str());
  if (pix != nullptr) pix = normalised(pix);
  if (pix == nullptr) return std::unexpected("not a readable image file");
  return std::make_unique<PixImage>(pix);
}

// The decoded image of one file version (or why it has none).
struct TesseractEngines::LastImage {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written;
  PixPtr pix;
  // Set when `pix` is null, so that a repeated request gets the same reason without another
  // decode.
  std::string error;
  std::map<int, std::unique_ptr<TesseractPageTexts>> texts;  // by turn
};

// The pointer returned belongs to the last image entry and dies when image() replaces that entry
// with another file or version.
TesseractPageTexts* TesseractEngines::remembered_texts(Pix* pix, int turn) {
  // Comparing addresses is enough: pixClone returns the same pointer, and the reference held here
  // keeps that address from being reused for another image. A rotated copy has its own address and
  // gets null.
  if (!last_image_ || !last_image_->pix || last_image_->pix.get() != pix) return nullptr;
  auto& slot = last_image_->texts[turn];
  if (!slot) slot = std::make_unique<TesseractPageTexts>(*this, pix, turn);
  return slot.get();
}

std::expected<std::unique_ptr<PixImage>, std::string> TesseractEngines::image(const std::string& path) {
  std::error_code size_ec, time_ec;
  const auto size = std::filesystem::file_size(path, size_ec);
  const auto written = std::filesystem::last_write_time(path, time_ec);
  // Without both size and time a change to the file could not be noticed, so such a file is loaded
  // on each call and the remembered image is left alone.
  const bool known = !size_ec && !time_ec;
  if (!known || !last_image_ || last_image_->path != path || last_image_->size != size ||
      last_image_->written != written) {
    auto loaded = load_image(path);
    if (!known) return loaded;
    // Replaces the old entry together with its readings, also when loading failed.
    last_image_ = std::make_unique<LastImage>(LastImage{path, size, written, nullptr, "", {}});
    // One reference stays here and the other goes to the caller, so either can be released first.
    if (loaded) last_image_->pix.reset(pixClone((*loaded)->pix()));
    else last_image_->error = loaded.error();
    return loaded;
  }
  if (!last_image_->pix) return std::unexpected(last_image_->error);
  return std::make_unique<PixImage>(pixClone(last_image_->pix.get()));
}

TesseractEngines::TesseractEngines(std::filesystem::path tessdata) : tessdata_(std::move(tessdata)) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable folder from throwing; its models simply
  // count as not installed. Walking the map gives installed_ the map's order.
  for (const auto& l : language_map())
    if (std::filesystem::is_regular_file(tessdata_ / (std::string(l.traineddata) + ".traineddata"), ec))
      installed_.push_back(l.identifier);
}

// Defined here because LastImage and TessBaseAPI are incomplete types in the header, and the
// unique_ptr members need them complete to destroy them.
TesseractEngines::~TesseractEngines() = default;

bool TesseractEngines::has_vertical_model() const {
  std::error_code ec;
  return std::any_of(language_map().begin(), language_map().end(), [&](const LanguageData& l) {
    return l.vertical && std::filesystem::is_regular_file(tessdata_ / (std::string(l.vertical) + ".traineddata"), ec);
  });
}

// Order matters, as Tesseract takes the first model as the main one. If passLocales gives ja-JP
// then en-US and all files exist, `vertical_first` yields "jpn_vert+jpn+eng". The result is empty
// when no model is usable.
std::string TesseractEngines::model_string(const std::vector<std::string>& identifiers, bool vertical_first) const {
  std::vector<std::string> models;
  // Skips models already listed and those whose file is absent, since one missing model must not
  // enter the joined string.
  auto add = [&](const std::string& model) {
    std::error_code ec;
    if (std::find(models.begin(), models.end(), model) == models.end() &&
        std::filesystem::is_regular_file(tessdata_ / (model + ".traineddata"), ec))
      models.push_back(model);
  };
  auto find = language_data;
  // Only the preferred installed languages of the order are loaded.
  std::vector<std::string> usable;
  for (const auto& id : identifiers)
    if (std::find(installed_.begin(), installed_.end(), id) != installed_.end()) usable.push_back(id);
  const auto preferred = passLocales(usable);
  if (vertical_first)
    for (const auto& id : preferred)
      if (const auto* l = find(id); l && l->vertical) add(l->vertical);
  for (const auto& id : preferred)
    if (const auto* l = find(id)) add(l->traineddata);
  std::string out;
  for (const auto& m : models) out += (out.empty() ? "" : "+") + m;
  return out;
}

// The key is the exact string, so the same models in another order make a second instance. A
// failed load is stored as null, so it is not retried and enters unloadable_ once.
tesseract::TessBaseAPI* TesseractEngines::api(const std::string& models) {
  auto found = apis_.find(models);
  if (found != apis_.end()) return found->second.get();
  // Dictionaries off: the recogniser's language correction is off.
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", kQuietName[0]};
  std::vector<std::string> values = {"0", "0", kQuietValue[0]};
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The dictionary switches must be passed to Init, which loads the dictionaries; setting them
  // afterwards would be too late.
  if (api->Init(tessdata_.c_str(), models.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    api.reset();
    unloadable_ += (unloadable_.empty() ? "" : "+") + models;
  } else {
    api->SetVariable("preserve_interword_spaces", "1");
    // The LSTM models read each row whole: the layout's fixed-pitch test of
    // every row (a few percent of a page's time) changes nothing they read.
    api->SetVariable("textord_all_prop", "1");
  }
  return apis_.emplace(models, std::move(api)).first->second.get();
}

// Uses one separate instance, made on first need; osd_failed_ stops further attempts after a
// failed Init. A reported 90 becomes (360 - 90) % 360 = 270, and the outer remainder keeps a
// reported 0 at 0 instead of 360.
int TesseractEngines::page_turn(Pix* pix) {
  if (!osd_ && !osd_failed_) {
    osd_ = std::make_unique<tesseract::TessBaseAPI>();
    if (osd_->Init(tessdata_.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY, nullptr, 0, &kQuietName, &kQuietValue,
                   false) != 0) {
      osd_.reset();
      osd_failed_ = true;
    } else {
      osd_->SetVariable("min_characters_to_try", kOsdMinCharacters);
    }
  }
  if (!osd_) return 0;
  osd_->SetPageSegMode(tesseract::PSM_OSD_ONLY);
  osd_->SetImage(pix);
  int degrees = 0;
  float confidence = 0, script_confidence = 0;
  const char* script = nullptr;
  if (!osd_->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence)) return 0;
  // Tesseract reports how far the page is turned; the turn back is the rest.
  return ((360 - degrees % 360) % 360) / 90 * 90;
}

std::expected<std::vector<std::string>, std::string> TesseractRecogniser::supported_languages() {
  return engines_.installed();
}

// Reads the page as it stands, then perhaps once more turned, and keeps the better reading. No
// text is a success with an empty list, unless a model failed to load.
std::expected<std::vector<Observation>, std::string> TesseractRecogniser::read_pix(
    Pix* pix, const std::vector<std::string>& languages) {
  // Keeps the caller's order, which language detection receives, and drops repeats and languages
  // that are not installed.
  std::vector<std::string> usable;
  for (const auto& id : languages)
    if (std::find(engines_.installed().begin(), engines_.installed().end(), id) != engines_.installed().end() &&
        std::find(usable.begin(), usable.end(), id) == usable.end())
      usable.push_back(id);
  if (usable.empty()) return std::unexpected("no recognition language is installed");
  // Readings of another image than the last decoded one live for this call.
  std::unique_ptr<TesseractPageTexts> own[2];
  // Each slot owns one page, so making the turned page in slot 1 leaves the upright one in slot 0
  // alive for the comparison and the final mapping.
  auto texts = [&](int turn, int slot) -> TesseractPageTexts& {
    if (auto* remembered = engines_.remembered_texts(pix, turn)) return *remembered;
    own[slot] = std::make_unique<TesseractPageTexts>(engines_, pix, turn);
    return *own[slot];
  };
  TesseractPageTexts* page = &texts(0, 0);
  Reading lines = read_in_detected_languages(*page, usable);
  // A turn found by the layout is already carried by its lines, so the whole page is turned only
  // when there is none and the reading is poor.
  if (layout_gave_no_turn(lines) && mean_confidence(lines) < kUprightConfidence) {
    if (const int turn = engines_.page_turn(pix); turn != 0) {
      TesseractPageTexts& turned = texts(turn, 1);
      Reading again = read_in_detected_languages(turned, usable);
      // A tie keeps the upright reading. `page` must change together with `lines`, because the
      // boxes can only be mapped back by the page they were read on.
      if (mean_confidence(again) > mean_confidence(lines)) lines = std::move(again), page = &turned;
    }
  }
  if (lines.empty() && !engines_.unloadable().empty())
    return std::unexpected("the recognition languages could not be loaded: " + engines_.unloadable());
  std::vector<Observation> out;
  for (const auto& l : lines) out.push_back(observation_of(l, page->upright(), pixGetWidth(pix), pixGetHeight(pix)));
  return out;
}

// Every pass finds the script of the page's text, also the European pass,
// which the caller runs without automatic detection: a European reading of
// CJK text would be noise that its diacritics could make it keep. The
// European order still decides among the Latin languages.
std::expected<std::vector<Observation>, std::string> TesseractRecogniser::read_file(
    const std::string& path, const std::vector<std::string>& languages, bool /*detect_language*/) {
  auto image = engines_.image(path);
  if (!image) return std::unexpected(image.error());
  return read_pix((*image)->pix(), languages);
}

std::unique_ptr<DecodedImage> TesseractRecogniser::decode(const std::string& path) {
  auto image = engines_.image(path);
  if (!image) return nullptr;
  return std::move(*image);
}

std::expected<std::vector<Observation>, std::string> TesseractRecogniser::read_image(const DecodedImage& image,
                                                                                      int orientation) {
  // Values 3, 6 and 8 turn the image clockwise by 180, 90 and 270 degrees; any other value leaves
  // it as it is.
  const int quarters = orientation == 3 ? 2 : orientation == 6 ? 1 : orientation == 8 ? 3 : 0;
  // The cast is unchecked: the image must be one that decode() or load() of these classes
  // returned.
  Pix* source = static_cast<const PixImage&>(image).pix();
  // Without a turn the clone keeps the source's address, so remembered readings are found; a
  // rotated copy is read afresh. Either way `shown` owns one reference to release. The
  // observations are fractions of the image as shown, not of the source.
  PixPtr shown(quarters ? pixRotateOrth(source, quarters) : pixClone(source));
  if (!shown) return std::unexpected("rotation failed");
  // The default languages: the horizontal default order, detected.
  return read_pix(shown.get(), buildOrderedLocales(engines_.installed(), LocalePriorityMode::chineseFirst));
}

std::unique_ptr<DecodedImage> TesseractPageReader::load(const std::string& path) {
  auto image = engines_.image(path);
  if (!image) return nullptr;
  return std::move(*image);
}

// Gives nullopt when no model is usable, loading fails or Tesseract returns no text.
std::optional<std::string> TesseractPageReader::analyse(const DecodedImage& image,
                                                        const std::vector<std::string>& locales) {
  const std::string models = engines_.model_string(locales, vertical_);
  if (models.empty()) return std::nullopt;
  tesseract::TessBaseAPI* api = engines_.api(models);
  if (api == nullptr) return std::nullopt;
  Pix* pix = static_cast<const PixImage&>(image).pix();
  PixPtr scaled;
  // A 1200 x 2000 page is read at 2400 x 4000, while one whose shorter side is 1500 stays as it
  // is. If scaling fails, `scaled` is null and the original is read.
  if (!vertical_ && std::min(pixGetWidth(pix), pixGetHeight(pix)) < 1500) scaled.reset(pixScale(pix, 2.0f, 2.0f));
  // Set on each call because the instance is shared by model string with the page readings, which
  // set modes of their own.
  api->SetPageSegMode(vertical_ ? tesseract::PSM_SINGLE_BLOCK_VERT_TEXT : tesseract::PSM_AUTO);
  api->SetImage(scaled ? scaled.get() : pix);
  // Runs the recognition itself, as Recognize was not called before; the buffer comes from new[]
  // and is the caller's to delete.
  std::unique_ptr<char[]> text(api->GetUTF8Text());
  if (!text) return std::nullopt;
  return remove_blanks_between_cjk(text.get());
}

}  // namespace vision_ocr
