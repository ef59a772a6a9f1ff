/*
 * Stores four bbox columns in an in-memory SQLite table and reads them back through read_bbox and
 * to_json. A row can give a box, no box, or an error, and bbox_x1 decides between the first two.
 */
#include <gtest/gtest.h>

#include "db/bbox.h"

namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

TEST(BBox, PresentExactlyWhenX1IsSetOtherNullsCountZero) {
  auto conn = db::Connection::open(":memory:", kFlags);
  ASSERT_TRUE(conn) << conn.error();
  // No declared types, so SQLite keeps each value as written; '0.2' stays text and can reach the
  // error case.
  ASSERT_TRUE(conn->exec("CREATE TABLE b (bbox_x1, bbox_y1, bbox_x2, bbox_y2)"));
  struct Case {
    const char* values;
    const char* want;  // compact JSON, or "error"
  } cases[] = {
      {"0.1, 0.2, 0.3, 0.4", R"({"x1":0.1,"y1":0.2,"x2":0.3,"y2":0.4})"},
      {"NULL, 0.2, 0.3, 0.4", "null"},
      {"NULL, 'x', X'00', 1", "null"},  // nothing else is looked at without x1
      {"0.5, NULL, NULL, NULL", R"({"x1":0.5,"y1":0.0,"x2":0.0,"y2":0.0})"},
      {"1, 2, 3, 4", R"({"x1":1.0,"y1":2.0,"x2":3.0,"y2":4.0})"},  // integers read as floats
      {"0.1, '0.2', 0.3, 0.4", "error"},
      {"X'01', 0.2, 0.3, 0.4", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    ASSERT_TRUE(conn->exec("DELETE FROM b"));
    ASSERT_TRUE(conn->exec(std::string("INSERT INTO b VALUES (") + c.values + ")"));
    auto st = conn->query("SELECT * FROM b");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), true);
    auto box = db::read_bbox(*st);
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(box);
      continue;
    }
    ASSERT_TRUE(box) << box.error();
    // A row without a box is still a successful read, and prints as null.
    EXPECT_EQ(db::to_json(*box).dump(), c.want);
  }
}

}  // namespace
