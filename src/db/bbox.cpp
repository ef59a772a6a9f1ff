/*
 * Reads a block's four corner columns as one optional box, strictly or leniently, and writes it as
 * JSON.
 */
#include "db/bbox.h"

#include "db/row.h"

namespace db {

Result<std::optional<BBox>> read_bbox(const Statement& st) {
  const char* names[4] = {"bbox_x1", "bbox_y1", "bbox_x2", "bbox_y2"};
  double values[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    auto v = row::opt_real(st, names[i]);
    if (!v) return std::unexpected(v.error());
    // Returns before the other columns are read, so text in bbox_y1 causes no error when bbox_x1
    // is NULL.
    if (i == 0 && !*v) return std::optional<BBox>();
    values[i] = v->value_or(0.0);
  }
  return std::optional<BBox>(BBox{values[0], values[1], values[2], values[3]});
}

Result<std::optional<BBox>> read_bbox_lenient_corners(const Statement& st) {
  auto x1 = row::opt_real(st, "bbox_x1");
  if (!x1) return std::unexpected(x1.error());
  if (!*x1) return std::optional<BBox>();
  // Drops errors as well as NULLs: 10, NULL, 'abc', 40 gives {10, 0, 0, 40}, where read_bbox would
  // fail.
  auto corner = [&](const char* name) {
    auto v = row::opt_real(st, name);
    return v && *v ? **v : 0.0;
  };
  return std::optional<BBox>(BBox{**x1, corner("bbox_y1"), corner("bbox_x2"), corner("bbox_y2")});
}

util::OrderedJson to_json(const BBox& box) {
  util::OrderedJson j = util::OrderedJson::object();
  j["x1"] = box.x1;
  j["y1"] = box.y1;
  j["x2"] = box.x2;
  j["y2"] = box.y2;
  return j;
}

util::OrderedJson to_json(const std::optional<BBox>& box) {
  return box ? to_json(*box) : util::OrderedJson(nullptr);
}

}  // namespace db
