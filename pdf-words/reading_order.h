// Reading order of a PDF page's text layer, from poppler's lines and word
// boxes.
//
// `pdftotext -layout` keeps the physical layout: columns of running text
// come out side by side, line by line. Here the page is cut into horizontal
// bands of one column structure; a band whose columns all hold running text
// is read column after column, and so is a band of columns of short entries
// (an index, a glossary, a list) whose lines do not step together across the
// gutter as a table's cells do. Any other band (single-column text, a table,
// a form, a party block of labelled fields, cells of text whose row gaps
// stand level) is read row by row, cells on one baseline on one line.
//
// Sizes are measured in the page's text height (the median word box
// height), so that they hold whatever the font size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pdf_words {

// One line of poppler's text flow: words on one baseline of one block
// (poppler ends a line at a gutter and at a table cell's edge), its box, its
// text (words left to right, a space between them) and its characters, and
// the baseline and font size of its main text (its largest type); or a line
// of such pieces (a row), with those of its first.
struct Piece {
  double x0, y0, x1, y1;
  std::string text;
  std::int32_t chars;
  double base, size;
};

// A page's lines and its words' widths, heights and character counts.
struct WordPage {
  std::vector<Piece> pieces;
  std::vector<double> widths, heights;
  std::vector<std::int32_t> chars;
};

// The page's text in reading order, paragraphs parted by an empty line and
// every line ended by a line feed; nothing when no band of it is read column
// after column (its layout text reads as well), when it has no words, or
// when its text does not run left to right (turned or vertical text).
std::optional<std::string> reading_order_text(const WordPage& page);

}  // namespace pdf_words
