/*
 * Reads a region OCR request from a record, taking the rectangle through a vector so its length
 * can be checked before the fixed array is filled.
 */
#include "sidecar/region_ocr_request.h"

#include <algorithm>
#include <vector>

namespace sidecar {

void read_record(util::RecordReader& r, RegionOcrRequest& v) {
  r.required("case_id", v.case_id);
  r.required("page_id", v.page_id);
  std::vector<double> rect;
  r.required("norm_rect", rect);
  if (r.ok() && rect.size() != v.norm_rect.size())
    r.fail("invalid length " + std::to_string(rect.size()) + ", expected an array of length 4 at field `norm_rect`");
  // Skipped after a failure, since a longer vector would write past the array's four elements.
  if (r.ok()) std::copy(rect.begin(), rect.end(), v.norm_rect.begin());
  r.optional_or("rotation_deg", v.rotation_deg);
}

}  // namespace sidecar
