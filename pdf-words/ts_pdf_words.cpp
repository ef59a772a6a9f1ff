// ts-pdf-words: the lines of a PDF's text layer with their boxes, as
// poppler's text flow holds them (the lines and words `pdftotext -tsv`
// lists), for the document engine's reading order, in a compact form that
// it reads cheaply.
//
//   ts-pdf-words FILE FIRST LAST
//
// For each page from FIRST to LAST that poppler can load (LAST past the end
// stops at the last page), in native byte order:
//
//   int32    page number, lines, words, text bytes
//   float64  the lines' left, top, right and bottom edges: all lefts, then
//            all tops, all rights, all bottoms (page points)
//   int32    each line's characters
//   float64  each word's width, then each word's height
//   int32    each word's characters
//   UTF-8    each line's text (its words left to right, a space between
//            them), ended by a line feed
//
// A word's box is rounded to the hundredth of a point as pdftotext writes it
// (left, top, width and height; right is left plus width); a line's box
// holds its words'. A word of white space alone or whose box is not finite
// is left out, a line feed inside a word is written as a space and a code
// point that is no character as U+FFFD.
//
// Exits 1 when the file cannot be opened, 2 on a bad command line, 3 when
// the result cannot be written; poppler's complaints about the file go to
// standard error.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GlobalParams.h"
#include "PDFDoc.h"
#include "TextOutputDev.h"
#include "goo/GooString.h"
#include "util/text.h"

namespace {

constexpr int kOutputFailed = 3;

// `v` as pdftotext writes it with two decimals (half away from zero), read back.
double hundredths(double v) {
  const double r = std::floor(std::fabs(v) * 100.0 + 0.5) / 100.0;
  return v < 0 ? -r : r;
}

// White space as Python's str.isspace counts it: Unicode's and the
// separators U+001C to U+001F (poppler leaves most of it out of words).
bool is_blank(const TextWord* w) {
  for (int i = 0; i < w->getLength(); ++i) {
    const Unicode u = *w->getChar(i);
    if (!util::is_white_space(u) && !(u >= 0x1C && u <= 0x1F)) return false;
  }
  return true;
}

char32_t scalar(Unicode u) {
  if (u == '\n') return ' ';
  return u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u;
}

struct Word {
  const TextWord* word;
  double x0, y0, x1, y1;
};

// A page's lines and words, written as the header above lays them out.
class PageLines {
 public:
  // Adds a line of poppler's text flow, its words left to right (in
  // poppler's order where they start level); nothing when no word is kept.
  void add_line(const TextLine* line) {
    words_.clear();
    for (const TextWord* w = line->getWords(); w; w = w->getNext()) {
      double x0, y0, x1, y1;
      w->getBBox(&x0, &y0, &x1, &y1);
      if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || is_blank(w)) continue;
      const double x = hundredths(x0), y = hundredths(y0);
      words_.push_back({w, x, y, x + hundredths(x1 - x0), y + hundredths(y1 - y0)});
    }
    if (words_.empty()) return;
    std::stable_sort(words_.begin(), words_.end(), [](const Word& a, const Word& b) { return a.x0 < b.x0; });
    double x0 = words_[0].x0, y0 = words_[0].y0, x1 = words_[0].x1, y1 = words_[0].y1;
    int32_t chars = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const Word& w = words_[i];
      x0 = std::min(x0, w.x0);
      y0 = std::min(y0, w.y0);
      x1 = std::max(x1, w.x1);
      y1 = std::max(y1, w.y1);
      const int n = w.word->getLength();
      if (i) text_ += ' ';
      for (int c = 0; c < n; ++c) util::append_utf8(text_, scalar(*w.word->getChar(c)));
      chars += n;
      widths_.push_back(w.x1 - w.x0);
      heights_.push_back(w.y1 - w.y0);
      word_chars_.push_back(n);
    }
    text_ += '\n';
    xs_.push_back(x0);
    ys_.push_back(y0);
    x1s_.push_back(x1);
    y1s_.push_back(y1);
    chars_.push_back(chars);
  }

  bool write(int number) const {
    const int32_t head[4] = {number, int32_t(xs_.size()), int32_t(widths_.size()), int32_t(text_.size())};
    return put(head, sizeof head) && put(xs_) && put(ys_) && put(x1s_) && put(y1s_) && put(chars_) && put(widths_) &&
           put(heights_) && put(word_chars_) && put(text_.data(), text_.size());
  }

 private:
  static bool put(const void* data, std::size_t size) { return std::fwrite(data, 1, size, stdout) == size; }
  template <typename T>
  static bool put(const std::vector<T>& v) {
    return put(v.data(), v.size() * sizeof(T));
  }

  std::vector<Word> words_;
  std::vector<double> xs_, ys_, x1s_, y1s_, widths_, heights_;
  std::vector<int32_t> chars_, word_chars_;
  std::string text_;
};

bool parse_page(std::string_view s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int output_failed() {
  std::fprintf(stderr, "%s\n", std::strerror(errno));
  return kOutputFailed;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 0, last = 0;
  if (argc != 4 || !parse_page(argv[2], first) || !parse_page(argv[3], last) || first < 1 || last < first) {
    std::fprintf(stderr, "usage: ts-pdf-words FILE FIRST LAST\n");
    return 2;
  }
  globalParams = std::make_unique<GlobalParams>();
  PDFDoc doc(std::make_unique<GooString>(argv[1]));
  if (!doc.isOk()) return 1;
  last = std::min(last, doc.getNumPages());
  TextOutputDev out(nullptr, false, 0, false, false);
  if (!out.isOk()) return 1;
  for (int n = first; n <= last; ++n) {
    // A page poppler cannot load is left out (the text device would still
    // hold the page before it).
    if (doc.getPageMediaWidth(n) <= 0 || doc.getPageMediaHeight(n) <= 0) continue;
    doc.displayPage(&out, n, 72, 72, 0, true, false, false);
    PageLines lines;
    for (const TextFlow* flow = out.getFlows(); flow; flow = flow->getNext())
      for (const TextBlock* block = flow->getBlocks(); block; block = block->getNext())
        for (const TextLine* line = block->getLines(); line; line = line->getNext()) lines.add_line(line);
    if (!lines.write(n)) return output_failed();
  }
  if (std::fflush(stdout) != 0) return output_failed();
  return 0;
}
