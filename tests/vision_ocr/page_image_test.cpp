// The page as the recogniser reads it: levelled, its densest rows found,
// boxes mapped back onto the decoded image.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <numbers>
#include <tuple>

#include "vision-ocr/page_image.h"

namespace {

using vision_ocr::PixelBox;
using vision_ocr::PixPtr;

// Three dark bars standing for lines of text, the middle one densest, on a
// white grey page turned `degrees` clockwise.
PixPtr bars(double degrees) {
  PixPtr page(pixCreate(1200, 500, 8));
  pixSetAllArbitrary(page.get(), 255);
  const int widths[] = {700, 900, 500};
  for (int i = 0; i < 3; ++i) pixRasterop(page.get(), 150, 130 + 100 * i, widths[i], 24, PIX_CLR, nullptr, 0, 0);
  return PixPtr(pixRotate(page.get(), static_cast<float>(degrees * std::numbers::pi / 180), L_ROTATE_AREA_MAP,
                          L_BRING_IN_WHITE, 0, 0));
}

// Share of the dark pixels of `pix` inside `box`.
double dark_inside(Pix* pix, const PixelBox& box) {
  PixPtr binary(pixThresholdToBinary(pix, 128));
  l_int32 all = 0, inside = 0;
  pixCountPixels(binary.get(), &all, nullptr);
  BOX* b = boxCreate(box.left, box.top, box.right - box.left, box.bottom - box.top);
  pixCountPixelsInRect(binary.get(), b, &inside, nullptr);
  boxDestroy(&b);
  return all ? static_cast<double>(inside) / all : 0;
}

TEST(OcrPageImage, LevelsASkewedPageAndMapsItsRowsBack) {
  for (double degrees : {2.5, -1.5}) {
    SCOPED_TRACE(degrees);
    PixPtr source = bars(degrees);
    vision_ocr::UprightPage page(source.get(), 0);
    ASSERT_NE(page.pix(), nullptr);
    EXPECT_NEAR(std::fabs(page.skew_degrees()), std::fabs(degrees), 0.2);
    const auto& rows = page.sample_rows();
    ASSERT_EQ(rows.size(), 2u) << "the two densest of three rows";
    EXPECT_NEAR(rows[0].bottom - rows[0].top, 24, 8) << "a levelled row is no taller than its bar";
    // The densest row is the middle bar (900 of 2100 dark columns).
    const PixelBox back = page.to_source(rows[0]);
    EXPECT_NEAR(dark_inside(source.get(), back), 900.0 / 2100, 0.05);
    EXPECT_NEAR(page.ink_inside(rows), 1600.0 / 2100, 0.05);
    EXPECT_DOUBLE_EQ(page.ink_inside({}), 0);
  }
}

// The levelled page is the source turned exactly as Leptonica's
// interpolated turn turns it: direction, centre (odd sizes too), the edges
// where white comes in, every grey level.
TEST(OcrPageImage, LevellingTurnsAsLeptonicasInterpolatedTurn) {
  for (const auto& [width, height, degrees] : {std::tuple{1200, 500, 2.5}, {1201, 499, -1.5}, {901, 601, 3.0}}) {
    SCOPED_TRACE(degrees);
    PixPtr page(pixCreate(width, height, 8));
    pixSetAllArbitrary(page.get(), 255);
    // Text-like strokes of several sizes, some touching the edges.
    for (int y = 0; y < height; y += 37)
      for (int x = (y / 37) % 5 * 11; x < width; x += 53)
        pixRasterop(page.get(), x, y, 3 + x % 29, 2 + y % 9, PIX_CLR, nullptr, 0, 0);
    PixPtr source(pixRotate(page.get(), static_cast<float>(degrees * std::numbers::pi / 180), L_ROTATE_AREA_MAP,
                            L_BRING_IN_WHITE, 0, 0));
    PixPtr blurred(pixBlockconv(source.get(), 1, 1));  // every grey level, not just black and white
    vision_ocr::UprightPage levelled(blurred.get(), 0);
    ASSERT_NE(levelled.pix(), nullptr);
    ASSERT_NE(levelled.skew_degrees(), 0);
    PixPtr expected(pixRotate(blurred.get(), static_cast<float>(levelled.skew_degrees() * std::numbers::pi / 180),
                              L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
    l_int32 same = 0;
    ASSERT_EQ(pixEqual(levelled.pix(), expected.get(), &same), 0);
    EXPECT_TRUE(same);
  }
}

TEST(OcrPageImage, QuarterTurnsMapBackOntoTheSourceImage) {
  PixPtr source(pixCreate(300, 200, 8));
  pixSetAllArbitrary(source.get(), 255);
  pixRasterop(source.get(), 20, 30, 100, 10, PIX_CLR, nullptr, 0, 0);  // a bar near the top-left corner
  struct Case { int turn; PixelBox upright; };
  // Where the bar lies on the page turned clockwise by `turn`.
  const Case cases[] = {{0, {20, 30, 120, 40}}, {90, {160, 20, 170, 120}}, {180, {180, 160, 280, 170}},
                        {270, {30, 180, 40, 280}}};
  for (const auto& c : cases) {
    vision_ocr::UprightPage page(source.get(), c.turn);
    ASSERT_NE(page.pix(), nullptr);
    EXPECT_EQ(page.skew_degrees(), 0) << c.turn;
    EXPECT_NEAR(dark_inside(page.pix(), c.upright), 1.0, 0.01) << c.turn;
    EXPECT_EQ(page.to_source(c.upright), (PixelBox{20, 30, 120, 40})) << c.turn;
  }
}

}  // namespace
