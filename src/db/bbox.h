// A block's rectangle on its page image, read from the block columns
// bbox_x1, bbox_y1, bbox_x2, bbox_y2. Search hits and page blocks share it.
#pragma once

#include <optional>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct BBox {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

// The box of the statement's current row: absent when bbox_x1 is NULL
// (whatever the other three hold); otherwise a NULL among the other three
// counts as 0. A column holding text or a blob fails the read with the
// library's type error.
Result<std::optional<BBox>> read_bbox(const Statement& st);
// The same with lenient corners: bbox_x1 as above, while each of the other
// three that is NULL or not a number counts as 0 (the block fetch of search).
Result<std::optional<BBox>> read_bbox_lenient_corners(const Statement& st);

// {"x1", "y1", "x2", "y2"} in that order.
util::OrderedJson to_json(const BBox& box);
// The box, or null.
util::OrderedJson to_json(const std::optional<BBox>& box);

}  // namespace db
