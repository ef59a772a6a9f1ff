#include "page_image.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vision_ocr {

namespace {

// Leptonica's own limits for levelling (pixDeskew).
constexpr float kMinSkewDegrees = 0.1f;
constexpr float kMinSkewConfidence = 3.0f;
constexpr int kSampleRows = 2;
constexpr int kSampleRowLengths = 32;  // longest sample row, in row heights

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The image at half size in 8-bit grey, made black and white by Otsu's
// threshold over the whole image.
PixPtr half_binary(Pix* pix) {
  PixPtr grey(pixGetDepth(pix) == 8 ? pixClone(pix) : pixConvertTo8(pix, 0));
  if (!grey) return nullptr;
  PixPtr half(pixGetWidth(grey.get()) >= 64 && pixGetHeight(grey.get()) >= 64 ? pixScaleAreaMap2(grey.get())
                                                                              : pixClone(grey.get()));
  if (!half) return nullptr;
  // Otsu's threshold from a sparse histogram: the whole one costs more than
  // the rest of the levelling.
  NUMA* histogram = pixGetGrayHistogram(half.get(), 4);
  l_int32 threshold = 128;
  if (histogram) numaSplitDistribution(histogram, 0.1f, &threshold, nullptr, nullptr, nullptr, nullptr, nullptr);
  numaDestroy(&histogram);
  return PixPtr(pixThresholdToBinary(half.get(), threshold));
}

struct Run {
  int top, bottom;  // rows of the half-size image, bottom exclusive
  double ink;
};

// Bands of rows holding a line of text: cores of rows whose ink passes a
// fifth of the busy rows' level, grown over the fainter rows above and
// below them (ascenders, descenders, accents) until the ink all but ends.
std::vector<Run> ink_runs(Pix* binary) {
  std::vector<Run> runs;
  NUMA* counts = pixCountPixelsByRow(binary, nullptr);
  if (!counts) return runs;
  std::vector<float> rows(static_cast<std::size_t>(numaGetCount(counts)));
  for (std::size_t y = 0; y < rows.size(); ++y) numaGetFValue(counts, static_cast<int>(y), &rows[y]);
  numaDestroy(&counts);
  std::vector<float> busy;
  for (float v : rows)
    if (v > 0) busy.push_back(v);
  if (busy.empty()) return runs;
  std::sort(busy.begin(), busy.end());
  const float top = busy[busy.size() * 9 / 10];
  const float core = std::max(2.0f, 0.2f * top), faint = std::max(1.0f, 0.03f * top);
  const int n = static_cast<int>(rows.size());
  for (int y = 0; y < n; ++y) {
    if (rows[y] < core || (!runs.empty() && y < runs.back().bottom)) continue;
    int first = y, last = y;
    while (first > 0 && rows[first - 1] >= faint && (runs.empty() || first > runs.back().bottom)) --first;
    while (last + 1 < n && rows[last + 1] >= faint) ++last;
    if (!runs.empty() && first <= runs.back().bottom) runs.back().bottom = last + 1;
    else runs.push_back({first, last + 1, 0});
  }
  for (auto& r : runs)
    for (int y = r.top; y < r.bottom; ++y) r.ink += rows[y];
  return runs;
}

// The densest rows of ordinary height, in pixels of the full-size page.
std::vector<PixelBox> densest_rows(Pix* binary, int width, int height) {
  const std::vector<Run> runs = ink_runs(binary);
  const PixelBox whole{0, 0, width, height};
  if (runs.size() <= static_cast<std::size_t>(kSampleRows)) return {whole};
  std::vector<int> heights;
  for (const auto& r : runs) heights.push_back(r.bottom - r.top);
  std::nth_element(heights.begin(), heights.begin() + static_cast<long>(heights.size() / 2), heights.end());
  const int median = heights[heights.size() / 2];
  std::vector<Run> usable;
  for (const auto& r : runs)
    if (r.bottom - r.top >= std::max(2, median / 2) && r.bottom - r.top <= median * 2) usable.push_back(r);
  std::sort(usable.begin(), usable.end(), [](const Run& a, const Run& b) { return a.ink > b.ink; });
  if (usable.size() > static_cast<std::size_t>(kSampleRows)) usable.resize(kSampleRows);
  const double scale = static_cast<double>(height) / pixGetHeight(binary);
  std::vector<PixelBox> rows;
  for (const auto& r : usable) {
    PixelBox row{0, static_cast<int>(r.top * scale), width, std::min(height, static_cast<int>(r.bottom * scale + 1))};
    // Only the inked part of the row, and no longer than the cap.
    BOX* band = boxCreate(0, r.top, pixGetWidth(binary), r.bottom - r.top);
    BOX* ink = nullptr;
    if (pixClipBoxToForeground(binary, band, nullptr, &ink) == 0 && ink) {
      l_int32 x = 0, y = 0, w = 0, h = 0;
      boxGetGeometry(ink, &x, &y, &w, &h);
      row.left = static_cast<int>(x * scale);
      row.right = std::min(width, static_cast<int>((x + w) * scale + 1));
    }
    boxDestroy(&band);
    boxDestroy(&ink);
    row.right = std::min(row.right, row.left + kSampleRowLengths * (row.bottom - row.top));
    rows.push_back(row);
  }
  return rows.empty() ? std::vector<PixelBox>{whole} : rows;
}

// Pixels of a run of a turned row from the four source pixels around each
// one: `above` is the source pixel of the first, `xpm` and `ypm` hold the
// positions in sixteenths of a pixel, so their low four bits weigh.
void blend_run(const std::uint8_t* __restrict above, std::ptrdiff_t stride, const std::int32_t* __restrict xpm,
               const std::int32_t* __restrict ypm, std::uint8_t* __restrict out, int n) {
  const std::uint8_t* __restrict below = above + stride;
  for (int x = 0; x < n; ++x) {
    const int xf = xpm[x] & 0x0f, yf = ypm[x] & 0x0f;
    out[x] = static_cast<std::uint8_t>(((16 - xf) * (16 - yf) * above[x] + xf * (16 - yf) * above[x + 1] +
                                        (16 - xf) * yf * below[x] + xf * yf * below[x + 1] + 128) / 256);
  }
}

// Leptonica's interpolated turn of an 8-bit image (pixRotateAMGray: about
// the centre, clockwise positive, white brought in), pixel for pixel the
// same, but worked out a row at a time: first every pixel's source
// position, in the same single-precision steps, then the pixels along runs
// that share a source row and step one source column per pixel, where the
// compiler blends many pixels at once. Well under half the cost.
PixPtr turned_grey(Pix* pix, float angle) {
  const int w = pixGetWidth(pix), h = pixGetHeight(pix), xcen = w / 2, ycen = h / 2;
  PixPtr plain(pixEndianByteSwapNew(pix));  // bytes in image order
  PixPtr turned(pixCreateTemplate(pix));
  if (!plain || !turned || w < 2 || h < 2) return nullptr;
  const std::ptrdiff_t stride = pixGetWpl(plain.get()) * 4;
  const auto* source = reinterpret_cast<const std::uint8_t*>(pixGetData(plain.get()));
  auto* target = reinterpret_cast<std::uint8_t*>(pixGetData(turned.get()));
  const auto sina = static_cast<float>(16. * std::sin(angle)), cosa = static_cast<float>(16. * std::cos(angle));
  std::vector<std::int32_t> xpm(static_cast<std::size_t>(w)), ypm(xpm.size());
  for (int i = 0; i < h; ++i) {
    const std::int32_t ydif = ycen - i;
    for (int j = 0; j < w; ++j) {  // positions in sixteenths of a pixel
      const std::int32_t xdif = xcen - j;
      xpm[j] = static_cast<std::int32_t>(static_cast<float>(-xdif) * cosa - static_cast<float>(ydif) * sina);
      ypm[j] = static_cast<std::int32_t>(static_cast<float>(-ydif) * cosa + static_cast<float>(xdif) * sina);
    }
    std::uint8_t* out = target + i * stride;
    for (int j = 0, end = 0; j < w; j = end) {
      const int xp = xcen + (xpm[j] >> 4), yp = ycen + (ypm[j] >> 4);
      end = j + 1;
      if (xp < 0 || yp < 0 || xp > w - 2 || yp > h - 2) {
        out[j] = 255;
        continue;
      }
      // The run ends where the source row or the source column less the
      // pixel's own changes (rounding can make a position step back, so
      // each pixel is checked).
      const int row = ypm[j] >> 4, column = (xpm[j] >> 4) - j;
      const int last = std::min(w, w - 1 - (xp - j));  // the source column stays left of the edge
      while (end < last && (ypm[end] >> 4) == row && (xpm[end] >> 4) - end == column) ++end;
      blend_run(source + yp * stride + xp, stride, xpm.data() + j, ypm.data() + j, out + j, end - j);
    }
  }
  pixEndianByteSwap(turned.get());
  return turned;
}

PixelBox padded(const PixelBox& b, int width, int height) {
  const int pad = std::max(4, (b.bottom - b.top) / 5);
  return {std::max(0, b.left - pad), std::max(0, b.top - pad), std::min(width, b.right + pad),
          std::min(height, b.bottom + pad)};
}

// Pieces laid out along one axis: `across` true sets them side by side.
Collage lay_out(Pix* source, const std::vector<PixelBox>& boxes, bool across) {
  Collage c;
  const int width = pixGetWidth(source), height = pixGetHeight(source);
  int total_w = 0, total_h = 0, gap = 0;
  for (const auto& b : boxes) {
    const PixelBox p = padded(b, width, height);
    if (p.right <= p.left || p.bottom <= p.top) continue;
    c.pieces.push_back(p);
    gap = std::max(gap, (p.bottom - p.top) / 2);
  }
  for (const auto& p : c.pieces) {
    const int w = p.right - p.left, h = p.bottom - p.top;
    c.places.push_back(across ? PixelBox{total_w, 0, total_w + w, h} : PixelBox{0, total_h, w, total_h + h});
    if (across) total_w += w + gap, total_h = std::max(total_h, h);
    else total_h += h, total_w = std::max(total_w, w);
  }
  if (c.pieces.empty()) return c;
  c.pix.reset(pixCreate(std::max(1, total_w), std::max(1, total_h), pixGetDepth(source)));
  if (!c.pix) return c;
  pixSetBlackOrWhite(c.pix.get(), L_SET_WHITE);
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const PixelBox& p = c.pieces[i];
    pixRasterop(c.pix.get(), c.places[i].left, c.places[i].top, p.right - p.left, p.bottom - p.top, PIX_SRC, source,
                p.left, p.top);
  }
  return c;
}

}  // namespace

void PixDeleter::operator()(Pix* p) const { pixDestroy(&p); }

UprightPage::UprightPage(Pix* source, int turn)
    : turn_(turn), source_w_(pixGetWidth(source)), source_h_(pixGetHeight(source)) {
  PixPtr turned(turn ? pixRotateOrth(source, turn / 90) : pixClone(source));
  if (!turned) return;
  PixPtr binary = half_binary(turned.get());
  float angle = 0, confidence = 0;
  if (binary && pixFindSkewSweepAndSearch(binary.get(), &angle, &confidence, 2, 2, 7.0f, 1.0f, 0.01f) == 0 &&
      std::fabs(angle) >= kMinSkewDegrees && confidence >= kMinSkewConfidence) {
    skew_ = angle;
    // Interpolated: a sampled turn leaves steps in thin strokes that split lines.
    const auto turn_back = static_cast<float>(radians(skew_));
    if (pixGetDepth(turned.get()) == 8 && !pixGetColormap(turned.get())) pix_ = turned_grey(turned.get(), turn_back);
    else pix_.reset(pixRotate(turned.get(), turn_back, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
    binary.reset(pixRotate(binary.get(), turn_back, L_ROTATE_SAMPLING, L_BRING_IN_WHITE, 0, 0));
  }
  if (!pix_) pix_ = std::move(turned), skew_ = 0;
  if (binary) rows_ = densest_rows(binary.get(), pixGetWidth(pix_.get()), pixGetHeight(pix_.get()));
  else rows_ = {PixelBox{0, 0, pixGetWidth(pix_.get()), pixGetHeight(pix_.get())}};
  binary_ = std::move(binary);
}

double UprightPage::ink_inside(const std::vector<PixelBox>& boxes) const {
  l_int32 ink = 0;
  if (!binary_ || !pix_ || pixCountPixels(binary_.get(), &ink, nullptr) != 0 || ink == 0) return 1;
  const int w = pixGetWidth(binary_.get()), h = pixGetHeight(binary_.get());
  const double sx = static_cast<double>(w) / pixGetWidth(pix_.get()), sy = static_cast<double>(h) / pixGetHeight(pix_.get());
  PixPtr mask(pixCreate(w, h, 1));
  if (!mask) return 1;
  for (const auto& b : boxes) {
    const int left = static_cast<int>(b.left * sx), top = static_cast<int>(b.top * sy);
    pixRasterop(mask.get(), left, top, static_cast<int>(b.right * sx + 1) - left,
                static_cast<int>(b.bottom * sy + 1) - top, PIX_SET, nullptr, 0, 0);
  }
  pixAnd(mask.get(), mask.get(), binary_.get());
  l_int32 inside = 0;
  pixCountPixels(mask.get(), &inside, nullptr);
  return static_cast<double>(inside) / ink;
}

PixelBox UprightPage::to_source(const PixelBox& box) const {
  if (!pix_) return box;
  // Undo the levelling (a turn about the centre; clockwise is positive)...
  const double w = pixGetWidth(pix_.get()), h = pixGetHeight(pix_.get());
  const double cx = w / 2, cy = h / 2, c = std::cos(radians(skew_)), s = std::sin(radians(skew_));
  double left = w, top = h, right = 0, bottom = 0;
  for (const auto& [x, y] : {std::pair{box.left, box.top}, {box.right, box.top}, {box.left, box.bottom},
                            {box.right, box.bottom}}) {
    const double dx = x - cx, dy = y - cy;
    const double sx = cx + dx * c + dy * s, sy = cy - dx * s + dy * c;
    left = std::min(left, sx), right = std::max(right, sx), top = std::min(top, sy), bottom = std::max(bottom, sy);
  }
  // ...then the quarter turn.
  auto point = [&](double x, double y) -> std::pair<double, double> {
    switch (turn_) {
      case 90: return {y, source_h_ - x};
      case 180: return {source_w_ - x, source_h_ - y};
      case 270: return {source_w_ - y, x};
      default: return {x, y};
    }
  };
  const auto [x1, y1] = point(left, top);
  const auto [x2, y2] = point(right, bottom);
  auto clamp = [](double v, int hi) { return std::clamp(static_cast<int>(std::lround(v)), 0, hi); };
  return {clamp(std::min(x1, x2), source_w_), clamp(std::min(y1, y2), source_h_), clamp(std::max(x1, x2), source_w_),
          clamp(std::max(y1, y2), source_h_)};
}

int Collage::piece_at(const PixelBox& box) const {
  const int x = (box.left + box.right) / 2, y = (box.top + box.bottom) / 2;
  for (std::size_t i = 0; i < places.size(); ++i)
    if (x >= places[i].left && x < places[i].right && y >= places[i].top && y < places[i].bottom)
      return static_cast<int>(i);
  return -1;
}

PixelBox Collage::to_source(const PixelBox& box) const {
  const int i = piece_at(box);
  if (i < 0) return box;
  const int dx = pieces[i].left - places[i].left, dy = pieces[i].top - places[i].top;
  return {box.left + dx, box.top + dy, box.right + dx, box.bottom + dy};
}

Collage stack_pieces(Pix* source, const std::vector<PixelBox>& boxes) { return lay_out(source, boxes, false); }
Collage line_up_pieces(Pix* source, const std::vector<PixelBox>& boxes) { return lay_out(source, boxes, true); }

}  // namespace vision_ocr
