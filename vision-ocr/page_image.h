// The page image as the recogniser reads it (Leptonica): turned upright by
// a quarter turn and levelled (a scan's skew of a few degrees removed), its
// densest text rows as a sample, and the pieces cut from it for readings of
// single lines and words. Boxes are in pixels of the upright page until
// to_source maps them back to the decoded image.
#pragma once

#include <memory>
#include <vector>

#include "language_choice.h"

struct Pix;

namespace vision_ocr {

struct PixDeleter {
  void operator()(Pix* p) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

class UprightPage {
 public:
  // `source` turned `turn` degrees clockwise (0, 90, 180 or 270), then
  // levelled when a skew of at least 0.1 degree is found with confidence.
  // Null pix() when Leptonica cannot turn it.
  UprightPage(Pix* source, int turn);

  Pix* pix() const { return pix_.get(); }
  int turn() const { return turn_; }
  double skew_degrees() const { return skew_; }
  // A box of the upright page in pixels of the source image.
  PixelBox to_source(const PixelBox& box) const;
  // Up to two of the densest text rows, each at most 32 row heights long;
  // the whole page when it holds no more rows than that.
  const std::vector<PixelBox>& sample_rows() const { return rows_; }
  // The share of the page's ink that lies inside `boxes`; 1 for a page
  // without ink.
  double ink_inside(const std::vector<PixelBox>& boxes) const;

 private:
  PixPtr pix_;
  PixPtr binary_;  // half size
  int turn_ = 0;
  double skew_ = 0;
  int source_w_ = 0, source_h_ = 0;
  std::vector<PixelBox> rows_;
};

// Pieces of an image laid out in one new image, white between them, with
// the map from the new image back to the pieces.
struct Collage {
  PixPtr pix;
  std::vector<PixelBox> pieces;  // each piece's box in the source
  std::vector<PixelBox> places;  // where it lies in the collage
  // The index of the piece under `box` of the collage (its centre), or -1.
  int piece_at(const PixelBox& box) const;
  // `box` of the collage in the source, through the piece under it.
  PixelBox to_source(const PixelBox& box) const;
};

// The pieces at `boxes` of `source`, padded by a fifth of their height,
// stacked from top to bottom (rows) or set side by side (words).
Collage stack_pieces(Pix* source, const std::vector<PixelBox>& boxes);
Collage line_up_pieces(Pix* source, const std::vector<PixelBox>& boxes);

}  // namespace vision_ocr
