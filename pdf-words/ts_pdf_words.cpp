// ts-pdf-words: the text layer of a PDF's pages for the document engine,
// each page read once: in reading order where columns stand side by side on
// it (reading_order.h), else in its physical layout as `pdftotext -layout`
// writes it.
//
//   ts-pdf-words [--words] FILE FIRST LAST
//
// For each page from FIRST to LAST that poppler can load (LAST past the end
// stops at the last page), in native byte order:
//
//   int32    page number, text bytes
//   UTF-8    the page's text
//
// With --words, the lines of poppler's text flow and their boxes that the
// reading order starts from (the lines and words `pdftotext -tsv` lists):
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
#include "reading_order.h"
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

// Adds a line of poppler's text flow to `page`, its words left to right (in
// poppler's order where they start level); nothing when no word is kept.
void add_line(const TextLine* line, pdf_words::WordPage& page, std::vector<Word>& words) {
  words.clear();
  for (const TextWord* w = line->getWords(); w; w = w->getNext()) {
    double x0, y0, x1, y1;
    w->getBBox(&x0, &y0, &x1, &y1);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || is_blank(w)) continue;
    const double x = hundredths(x0), y = hundredths(y0);
    words.push_back({w, x, y, x + hundredths(x1 - x0), y + hundredths(y1 - y0)});
  }
  if (words.empty()) return;
  std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.x0 < b.x0; });
  pdf_words::Piece piece{words[0].x0, words[0].y0, words[0].x1, words[0].y1, {}, 0, 0, 0};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.word->getFontSize() > piece.size) {
      piece.size = w.word->getFontSize();
      piece.base = w.word->getBaseline();
    }
    piece.x0 = std::min(piece.x0, w.x0);
    piece.y0 = std::min(piece.y0, w.y0);
    piece.x1 = std::max(piece.x1, w.x1);
    piece.y1 = std::max(piece.y1, w.y1);
    const int n = w.word->getLength();
    if (i) piece.text += ' ';
    for (int c = 0; c < n; ++c) util::append_utf8(piece.text, scalar(*w.word->getChar(c)));
    piece.chars += n;
    page.widths.push_back(w.x1 - w.x0);
    page.heights.push_back(w.y1 - w.y0);
    page.chars.push_back(n);
  }
  page.pieces.push_back(std::move(piece));
}

bool put(const void* data, std::size_t size) { return std::fwrite(data, 1, size, stdout) == size; }

template <typename T>
bool put(const std::vector<T>& v) {
  return put(v.data(), v.size() * sizeof(T));
}

// The page's lines and words as the words form lays them out.
bool write_words(int number, const pdf_words::WordPage& page) {
  std::vector<double> xs, ys, x1s, y1s;
  std::vector<int32_t> chars;
  std::string text;
  for (const auto& p : page.pieces) {
    xs.push_back(p.x0);
    ys.push_back(p.y0);
    x1s.push_back(p.x1);
    y1s.push_back(p.y1);
    chars.push_back(p.chars);
    text += p.text + '\n';
  }
  const int32_t head[4] = {number, int32_t(xs.size()), int32_t(page.widths.size()), int32_t(text.size())};
  return put(head, sizeof head) && put(xs) && put(ys) && put(x1s) && put(y1s) && put(chars) && put(page.widths) &&
         put(page.heights) && put(page.chars) && put(text.data(), text.size());
}

bool write_text(int number, const std::string& text) {
  const int32_t head[2] = {number, int32_t(text.size())};
  return put(head, sizeof head) && put(text.data(), text.size());
}

bool parse_page(std::string_view s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int output_failed() {
  std::fprintf(stderr, "%s\n", std::strerror(errno));
  return kOutputFailed;
}

void append_output(void* stream, const char* text, int size) { static_cast<std::string*>(stream)->append(text, size); }

}  // namespace

int main(int argc, char** argv) {
  const bool words = argc > 1 && std::string_view(argv[1]) == "--words";
  if (words) {
    --argc;
    ++argv;
  }
  int first = 0, last = 0;
  if (argc != 4 || !parse_page(argv[2], first) || !parse_page(argv[3], last) || first < 1 || last < first) {
    std::fprintf(stderr, "usage: ts-pdf-words [--words] FILE FIRST LAST\n");
    return 2;
  }
  // Written in large pieces: whoever reads the pipe wakes once a piece, not
  // once every few KiB.
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  globalParams = std::make_unique<GlobalParams>();
  PDFDoc doc(std::make_unique<GooString>(argv[1]));
  if (!doc.isOk()) return 1;
  last = std::min(last, doc.getNumPages());
  // One pass over each page gives both: the layout text as the device
  // writes it, and the text flow it keeps, which the layout does not change.
  std::string layout;
  TextOutputDev out(append_output, &layout, true, 0, false, false);
  if (!out.isOk()) return 1;
  out.setTextEOL(eolUnix);
  out.setTextPageBreaks(true);
  std::vector<Word> scratch;
  for (int n = first; n <= last; ++n) {
    // A page poppler cannot load is left out (the text device would still
    // hold the page before it).
    if (doc.getPageMediaWidth(n) <= 0 || doc.getPageMediaHeight(n) <= 0) continue;
    layout.clear();
    doc.displayPage(&out, n, 72, 72, 0, true, false, false);
    pdf_words::WordPage page;
    for (const TextFlow* flow = out.getFlows(); flow; flow = flow->getNext())
      for (const TextBlock* block = flow->getBlocks(); block; block = block->getNext())
        for (const TextLine* line = block->getLines(); line; line = line->getNext()) add_line(line, page, scratch);
    bool written;
    if (words) {
      written = write_words(n, page);
    } else {
      if (layout.ends_with('\f')) layout.pop_back();
      const auto ordered = pdf_words::reading_order_text(page);
      written = write_text(n, ordered ? *ordered : layout);
    }
    if (!written) return output_failed();
  }
  if (std::fflush(stdout) != 0) return output_failed();
  return 0;
}
