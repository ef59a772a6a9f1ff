#include "tesseract_page_texts.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "tesseract_readers.h"
#include "text_measures.h"

namespace vision_ocr {

namespace {

std::string key(const std::string& language, const std::vector<PixelBox>& boxes) {
  std::string out = language;
  for (const auto& b : boxes)
    for (const int v : {b.left, b.top, b.right, b.bottom}) out.append(1, '|').append(std::to_string(v));
  return out;
}

std::string cleaned(const char* raw) {
  std::string text = raw ? raw : "";
  return trim_scalars(remove_blanks_between_cjk(text), is_whitespace_or_newline);
}

int turn_of(tesseract::Orientation o) {
  switch (o) {
    case tesseract::ORIENTATION_PAGE_RIGHT: return 270;  // text runs down the page
    case tesseract::ORIENTATION_PAGE_DOWN: return 180;
    case tesseract::ORIENTATION_PAGE_LEFT: return 90;    // text runs up the page
    case tesseract::ORIENTATION_PAGE_UP: break;
  }
  return 0;
}

PixelBox box_at(tesseract::PageIterator& it, tesseract::PageIteratorLevel level) {
  PixelBox b;
  it.BoundingBox(level, &b.left, &b.top, &b.right, &b.bottom);
  return b;
}

// The glyphs of the word the iterator stands on, leaving it on its last glyph.
std::vector<GlyphRead> word_glyphs(tesseract::ResultIterator& it) {
  std::vector<GlyphRead> glyphs;
  do {
    std::unique_ptr<char[]> raw(it.GetUTF8Text(tesseract::RIL_SYMBOL));
    GlyphRead g{cleaned(raw.get()), it.Confidence(tesseract::RIL_SYMBOL) / 100.0};
    if (!g.text.empty()) glyphs.push_back(std::move(g));
  } while (!it.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) && it.Next(tesseract::RIL_SYMBOL));
  return glyphs;
}

// The words of the line the iterator stands on, leaving it on its last word.
std::vector<WordRead> line_words(tesseract::ResultIterator& it) {
  std::vector<WordRead> words;
  do {
    std::unique_ptr<char[]> raw(it.GetUTF8Text(tesseract::RIL_WORD));
    WordRead w{cleaned(raw.get()), it.Confidence(tesseract::RIL_WORD) / 100.0, box_at(it, tesseract::RIL_WORD), {}};
    if (!w.text.empty()) {
      w.glyphs = word_glyphs(it);
      words.push_back(std::move(w));
    }
  } while (!it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) && it.Next(tesseract::RIL_WORD));
  return words;
}

// The lines of one recognition, in the recogniser's order.
Reading recognise(tesseract::TessBaseAPI& api, Pix* pix, tesseract::PageSegMode mode) {
  Reading lines;
  api.SetPageSegMode(mode);
  api.SetImage(pix);
  if (api.Recognize(nullptr) != 0) return lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  do {
    if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    LineRead line;
    line.text = cleaned(raw.get());
    line.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0;
    line.box = box_at(*it, tesseract::RIL_TEXTLINE);
    tesseract::Orientation orientation;
    tesseract::WritingDirection direction;
    tesseract::TextlineOrder order;
    float deskew = 0;
    it->Orientation(&orientation, &direction, &order, &deskew);
    line.turn = turn_of(orientation);
    line.words = line_words(*it);
    if (!line.text.empty()) lines.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

// A page reading that leaves more of the ink outside its lines is read again.
constexpr double kInkRead = 0.9;
// Lines read at least this well count as read.
constexpr double kWellRead = 0.6;

std::vector<PixelBox> boxes_of(const Reading& lines) {
  std::vector<PixelBox> out;
  for (const auto& l : lines) out.push_back(l.box);
  return out;
}

// Visible characters of the well-read lines, weighted by confidence.
double well_read(const Reading& lines) {
  double sum = 0;
  for (const auto& l : lines)
    if (l.confidence >= kWellRead) sum += l.confidence * static_cast<double>(nonWhitespaceCount(l.text));
  return sum;
}

// Boxes of a collage's reading moved back onto the page.
void to_page(Reading& lines, const Collage& collage) {
  for (auto& line : lines) {
    line.box = collage.to_source(line.box);
    for (auto& w : line.words) w.box = collage.to_source(w.box);
  }
}

}  // namespace

TesseractPageTexts::TesseractPageTexts(TesseractEngines& engines, Pix* source, int turn)
    : engines_(engines), page_(source, turn) {
  if (page_.pix()) sample_ = stack_pieces(page_.pix(), page_.sample_rows());
}

Reading TesseractPageTexts::read(const std::string& language, Pix* pix, int segmentation) {
  const LanguageData* data = language_data(language);
  tesseract::TessBaseAPI* api = data && pix ? engines_.api(data->traineddata) : nullptr;
  if (!api) return {};
  return recognise(*api, pix, static_cast<tesseract::PageSegMode>(segmentation));
}

const Reading& TesseractPageTexts::sample(const std::string& language) {
  auto found = samples_.find(language);
  if (found != samples_.end()) return found->second;
  Reading lines = read(language, sample_.pix.get(), tesseract::PSM_SINGLE_BLOCK);
  to_page(lines, sample_);
  return samples_.emplace(language, std::move(lines)).first->second;
}

const Reading& TesseractPageTexts::page(const std::string& language) {
  auto found = pages_.find(language);
  if (found != pages_.end()) return found->second;
  Reading lines = read(language, page_.pix(), tesseract::PSM_AUTO);
  // Automatic segmentation can split lines into columns and drop pieces of
  // them, or take a lone line for no text (Korean pages often): when ink is
  // left outside its lines, the page is read as one block as well, and
  // the reading with more well-read text is kept.
  if (page_.ink_inside(boxes_of(lines)) < kInkRead) {
    Reading block = read(language, page_.pix(), tesseract::PSM_SINGLE_BLOCK);
    if (well_read(block) > well_read(lines)) lines = std::move(block);
  }
  return pages_.emplace(language, std::move(lines)).first->second;
}

std::vector<WordRead> TesseractPageTexts::words(const std::vector<PixelBox>& boxes, const std::string& language) {
  const std::string k = key(language, boxes);
  auto found = words_.find(k);
  if (found != words_.end()) return found->second;
  // All the words in one strip, each read word credited to the piece under it.
  const Collage strip = line_up_pieces(page_.pix(), boxes);
  std::vector<WordRead> out(boxes.size());
  std::vector<int> parts(boxes.size(), 0);
  for (const auto& line : read(language, strip.pix.get(), tesseract::PSM_SINGLE_LINE)) {
    for (const auto& w : line.words) {
      const int i = strip.piece_at(w.box);
      if (i < 0 || static_cast<std::size_t>(i) >= out.size()) continue;
      out[i].text += w.text;
      out[i].confidence += w.confidence;
      ++parts[i];
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].box = boxes[i];
    if (parts[i]) out[i].confidence /= parts[i];
  }
  return words_.emplace(k, std::move(out)).first->second;
}

LineRead TesseractPageTexts::line(const LineRead& line, const std::string& language) {
  const std::string k = key(language, {line.box});
  auto found = lines_.find(k);
  if (found != lines_.end()) return found->second;
  const Collage piece = line_up_pieces(page_.pix(), {line.box});
  Reading read_lines = read(language, piece.pix.get(), tesseract::PSM_SINGLE_LINE);
  to_page(read_lines, piece);
  LineRead out;
  out.box = line.box;
  out.turn = line.turn;
  double weight = 0;
  for (auto& l : read_lines) {
    const auto n = static_cast<double>(nonWhitespaceCount(l.text));
    out.text += (out.text.empty() ? "" : " ") + l.text;
    out.confidence += l.confidence * n;
    weight += n;
    out.words.insert(out.words.end(), l.words.begin(), l.words.end());
  }
  if (weight > 0) out.confidence /= weight;
  return lines_.emplace(k, std::move(out)).first->second;
}

}  // namespace vision_ocr
