// Automatic language detection for one page: which recognition language
// reads the page, and which lines get a second reading in another one.
//
// The page's script is found from a sample of its text rows read with
// English and, unless that reads as Latin text, with Chinese, Japanese and
// Korean. Latin text is read with English or with the European language
// that its common words or the letters of its doubtful words point to.
// Chinese is read in the form, simplified or traditional, that the sample's
// characters show (chinese_form). After the whole page is read in the
// chosen language, a line that reads as Latin text on a CJK page and a line
// no better than noise get one more reading each, kept only where its
// confidence is higher; a Chinese line read with doubt, or holding a
// character of the other Chinese form, is read in that form as well and
// kept in it where its own characters show that form clearly.
//
// The decisions run on PageTexts: Tesseract in the tool, fakes in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vision_ocr {

// A rectangle in pixels of the upright page.
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelBox&) const = default;
};

struct GlyphRead {
  std::string text;
  double confidence = 0;  // 0 to 1
};

struct WordRead {
  std::string text;
  double confidence = 0;  // 0 to 1
  PixelBox box;
  std::vector<GlyphRead> glyphs;  // its characters as read, when known
};

struct LineRead {
  std::string text;
  double confidence = 0;  // mean word confidence, 0 to 1
  PixelBox box;
  int turn = 0;  // clockwise turn that makes the line upright
  std::vector<WordRead> words;
};
using Reading = std::vector<LineRead>;

// The readings of one upright page that detection asks for. Each language
// identifier names an installed recognition language.
class PageTexts {
 public:
  virtual ~PageTexts() = default;
  // A few of the page's densest text rows read with `language`; the whole
  // image when it holds no more than that.
  virtual const Reading& sample(const std::string& language) = 0;
  // Each word of the sample at `boxes` read alone with `language`, in order.
  virtual std::vector<WordRead> words(const std::vector<PixelBox>& boxes, const std::string& language) = 0;
  // The whole page read with `language`, lines in the recogniser's order.
  virtual const Reading& page(const std::string& language) = 0;
  // The region of `line` (a line of a page reading) read alone with `language`.
  virtual LineRead line(const LineRead& line, const std::string& language) = 0;
};

// Reads the page: `languages` are the pass's identifiers in its priority
// order, installed ones only; the order decides among languages that read
// the page equally well. Empty when `languages` is.
Reading read_in_detected_languages(PageTexts& page, const std::vector<std::string>& languages);

// Half a surely read character. Each model reads the other form's
// characters as its own, nearly as surely, so on text that both read well
// the forms' weights stay this close, and a single misread character tips
// them.
inline constexpr double kChineseFormMargin = 0.5;

// The Chinese form ("zh-Hans" or "zh-Hant") that a text read in both forms
// is written in, by the characters written in one form only, weighed by the
// confidence each was read with, from both readings; a character of both
// forms that one reading holds where the other holds its variant of one
// form (范 for 範) counts for the first reading's form. Empty when neither
// form outweighs the other by more than `margin`.
std::string chinese_form(const Reading& simplified, const Reading& traditional, double margin = kChineseFormMargin);

// The European languages whose own letters `text` holds, each once, in the
// order of the European priority table: ł ą ę ś ź ż ń ć for Polish, ř ů ě ň ť
// ď for Czech, ä ö ü ß for German (ä ö also Swedish), å for Swedish,
// Norwegian and Danish, æ ø for Norwegian and Danish, é è ê ë à ç œ for
// French, ñ ¿ ¡ for Spanish, ã õ for Portuguese, ì ò for Italian, ĳ for
// Dutch, ă ș ț for Romanian (capitals alike).
std::vector<std::string> european_languages_of_letters(std::string_view text);

// Whether `language` is English or one of the European languages above.
bool is_latin_language(std::string_view language);

// The language a Latin page is read with: the one whose common words its
// sample (read with English) holds clearly most often, else the one the
// letters of the words English read with doubt point to, read again with
// `page.words`; English when they point nowhere. `candidates` are the
// pass's Latin identifiers in priority order.
std::string choose_latin_language(PageTexts& page, const std::vector<std::string>& candidates);

}  // namespace vision_ocr
