/*
 * Checks the JSON layer from text to typed record and back: parsers that differ in what they
 * refuse, a reader that fills structs by key, and the writers. Inner and Outer are sample records,
 * each with a read_record function that names its fields to the reader. The helper read joins
 * strict parsing and record reading, so the table of bad inputs sees errors from both stages as
 * one string.
 */
#include <gtest/gtest.h>

#include "util/json.h"

namespace {

struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
};
void read_record(util::RecordReader& r, Inner& v) {
  r.required("name", v.name);
  r.optional("count", v.count);
}

struct Outer {
  std::string case_id;
  // Starts as true so that the false read in the last part of the reader test can only have come
  // from the text.
  bool flag = true;
  std::optional<std::string> note;
  std::vector<Inner> items;
  static constexpr bool kAllowArray = true;
};
// The order of these calls is part of the format. In the array form the fields are matched by
// position, so ["c1", false, "n", [...]] fills case_id, flag, note and items in turn.
void read_record(util::RecordReader& r, Outer& v) {
  r.required("case_id", v.case_id);
  r.optional_or("flag", v.flag);
  r.optional("note", v.note);
  r.required("items", v.items);
}

// A parse error is returned before any field is read; otherwise the result or error of the record
// reader is passed on.
std::expected<Outer, std::string> read(const std::string& text) {
  auto j = util::parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  return util::read_record_from<Outer>(*j);
}

TEST(StrictParse, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(util::parse_json_strict(R"({"a":1,"a":2})").has_value());
  // The repeated key sits in an object inside an array inside an object, so a check of the
  // outermost keys alone would miss it.
  auto nested = util::parse_json_strict(R"({"a":[{"b":1},{"b":2,"b":3}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().find("duplicate field `b`"), std::string::npos);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(util::parse_json_strict(R"([{"b":1},{"b":2}])").has_value());
  // A bare number with white space around it is a whole document. Other text before the value, or
  // a second value after it, is refused below.
  EXPECT_TRUE(util::parse_json_strict(" 42 \n").has_value());
  EXPECT_FALSE(util::parse_json_strict("log line\n{}").has_value());
  EXPECT_FALSE(util::parse_json_strict("{} {}").has_value());
}

// `depth` arrays inside each other under the key "x" of an object.
std::string nested_under_x(int depth) { return R"({"y":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(BoundedParse, DeepValuesAreRefusedOrDroppedWithoutRecursing) {
  struct Case {
    int arrays;
    bool fits;  // the object and its arrays within kMaxJsonDepth
  };
  // The outer object counts as one level, so kMaxJsonDepth - 1 arrays just fit and one more does
  // not. With 100000 arrays, a parser that called itself for each level could run out of stack.
  const Case cases[] = {{util::kMaxJsonDepth - 1, true}, {util::kMaxJsonDepth, false}, {100000, false}};
  for (const auto& c : cases) {
    const std::string text = nested_under_x(c.arrays);
    auto checked = util::parse_json_checked(text);
    EXPECT_EQ(checked.has_value(), c.fits) << c.arrays;
    if (!checked) {
      EXPECT_TRUE(checked.error().too_deep);
    }
    // The lenient parser reports the same limit through a discarded value instead of an error.
    EXPECT_EQ(util::parse_json_lenient(text).is_discarded(), !c.fits) << c.arrays;
    // The top level survives whatever lies below it.
    EXPECT_EQ(util::parse_json_top_level(text), (util::Json{{"y", 1}})) << c.arrays;
  }
  auto dup = util::parse_json_checked(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  // The flag lets a caller tell a text that is nested too deeply from one that is wrong in another
  // way, such as this repeated key.
  EXPECT_FALSE(dup.error().too_deep);
  // Where the strict parser refuses a repeated key, the lenient one keeps the last value.
  EXPECT_EQ(util::parse_json_lenient(R"({"a":1,"a":2})"), (util::Json{{"a", 2}}));
  EXPECT_TRUE(util::parse_json_top_level("not json").is_discarded());
}

TEST(RecordReader, ReadsByKeyWithTheStrictRules) {
  struct Case { const char* json; bool ok; const char* error_part; };
  // Each failing row names a part of the message it must give. An integer field refuses 3.0
  // although it is whole, and 4294967296 is 2^32, one more than count can hold. Outer has four
  // fields, so an array of five is too long, while one of three ends before items, which is
  // required.
  const Case cases[] = {
      {R"({"case_id":"c1","items":[],"extra":{"x":1}})", true, ""},        // unknown keys ignored
      {R"({"case_id":"c1","items":[],"note":null,"flag":null})", true, ""},  // null = absent
      {R"({"items":[]})", false, "missing field `case_id`"},
      {R"({"case_id":null,"items":[]})", false, "missing field `case_id`"},
      {R"({"case_id":"c","items":[{"name":"n","count":3.0}]})", false, "expected an integer"},
      {R"({"case_id":"c","items":[{"name":"n","count":-1}]})", false, "unsigned"},
      {R"({"case_id":"c","items":[{"name":"n","count":4294967296}]})", false, "out of range"},
      {R"({"case_id":"c","items":[{"count":1}]})", false, "missing field `name`"},
      {R"({"case_id":7,"items":[]})", false, "expected a string"},
      {R"({"case_id":"c","flag":"yes","items":[]})", false, "expected a boolean"},
      {R"(["c1", false, "n", [{"name":"a"}]])", true, ""},  // array form allowed here
      {R"(["c1", false, "n", [], "extra"])", false, "invalid length 5"},
      {R"(["c1", false, "n"])", false, "missing field `items`"},
      {R"("text")", false, "expected a record"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    // The error may be read only when there is one; a row that passes against expectation has
    // already been reported above.
    if (!c.ok && !r.has_value()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  auto full = read(R"({"case_id":"c1","flag":false,"note":"hi","items":[{"name":"a","count":2},{"name":"b"}]})");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->flag);
  EXPECT_EQ(full->note, "hi");
  // Stops the test on a wrong size, since the next lines index into the list.
  ASSERT_EQ(full->items.size(), 2u);
  EXPECT_EQ(full->items[0].count, 2u);
  EXPECT_FALSE(full->items[1].count.has_value());
  // Nested records do not take the array form unless they allow it.
  EXPECT_FALSE(read(R"({"case_id":"c","items":[["a",1]]})").has_value());
}

TEST(JsonWriters, OrderedKeepsDeclaredOrderSortedSortsAndPrettyEndsWithNewline) {
  // OrderedJson writes its members in the order of insertion, whereas Json below sorts them by
  // key, so "alpha" comes first though it was set last.
  util::OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = nullptr;
  EXPECT_EQ(util::dump_compact(o), R"({"zeta":1,"alpha":null})");
  util::Json s;
  s["zeta"] = 1;
  s["alpha"] = "\xE6\xA1\x88";
  EXPECT_EQ(util::dump_compact(s), "{\"alpha\":\"\xE6\xA1\x88\",\"zeta\":1}");
  EXPECT_EQ(util::dump_pretty(s), "{\n  \"alpha\": \"\xE6\xA1\x88\",\n  \"zeta\": 1\n}\n");
  // Invalid UTF-8 in a string never makes the writer fail.
  EXPECT_EQ(util::dump_compact(util::Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
