// The request of region OCR: a rectangle of a page image to read again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/json.h"

namespace sidecar {

struct RegionOcrRequest {
  std::string case_id;
  std::string page_id;
  // Left, top, right and bottom edges as fractions of the image as shown;
  // passed on unchanged.
  std::array<double, 4> norm_rect{};
  // Clockwise rotation of the image as shown, in degrees.
  std::int32_t rotation_deg = 0;
  // Also as [case_id, page_id, norm_rect] or with rotation_deg fourth.
  static constexpr bool kAllowArray = true;
};

// Unknown keys are ignored; a missing required field, a value of another
// type or a norm_rect that is not exactly four numbers is refused.
void read_record(util::RecordReader& r, RegionOcrRequest& v);

}  // namespace sidecar
