#include <gtest/gtest.h>

#include "native_doc/cell_value.h"
#include "native_doc/sheet.h"
#include "native_doc/sheet_builder.h"

namespace {

using native_doc::CellValue;
using Rows = std::vector<std::vector<std::string>>;

TEST(CellText, NumbersShowWithoutNeedlessDecimals) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {3.0, "3"}, {-12.0, "-12"}, {2.5, "2.5"}, {0.1 + 0.2, "0.3"}, {1.0 / 3, "0.33333333"},
      {1e15, "1000000000000000"}, {-0.0, "0"}, {123456.000000001, "123456"}, {1e-9, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_doc::float_text(c.in), c.out) << c.in;
  EXPECT_EQ(native_doc::cell_to_text(CellValue::integer(-7)), "-7");
  EXPECT_EQ(native_doc::cell_to_text(CellValue::boolean(true)), "TRUE");
  EXPECT_EQ(native_doc::cell_to_text(CellValue::string("a\nb\r\r")), "a\nb");
}

TEST(CellText, DateSerialsBecomeCalendarText) {
  struct Case { double serial; bool d1904; const char* out; };
  const Case cases[] = {
      {45356.0, false, "2024-03-05"},                 // midnight: date only
      {45356.0 + 14.5 / 24, false, "2024-03-05 14:30:00"},
      {45356.5 + 0.5 / 86400, false, "2024-03-05 12:00:00.500"},
      {1.0, false, "1900-01-01"},                     // before the phantom 1900-02-29
      {61.0, false, "1900-03-01"},
      {0.0, true, "1904-01-01"},                      // the 1904 date system
      {-1.0, false, "-1"},                            // no calendar date: the serial
      {1e12, false, "1000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_doc::serial_datetime_text(c.serial, c.d1904), c.out) << c.serial;
}

TEST(CellText, DateFormatsAreRecognised) {
  struct Case { std::uint32_t id; const char* code; bool date; };
  const Case cases[] = {
      {14, "", true}, {22, "", true}, {31, "", true}, {46, "", true}, {0, "", false}, {2, "", false},
      {164, "yyyy-mm-dd", true}, {165, "[h]:mm:ss", true}, {166, "0.00", false}, {167, "[Red]0.0", false},
      {168, "#,##0\"d\"", false}, {169, "[$-409]mmm d", true}, {170, "General", false},
      {171, "0.0E+00", false}, {14, "0.00", false},  // a redefined built-in follows its code
  };
  for (const auto& c : cases) EXPECT_EQ(native_doc::is_date_format(c.id, c.code), c.date) << c.code << c.id;
}

TEST(HeaderRow, FirstRowWithEnoughFilledCells) {
  EXPECT_EQ(native_doc::detect_header_row({}), 0u);
  EXPECT_EQ(native_doc::detect_header_row({{"a", "b"}, {"1", "2", "3", "4", "5"}}), 1u);
  EXPECT_EQ(native_doc::detect_header_row({{"t"}, {"a", " "}, {"a", "b"}}), 2u);
  Rows sparse(12, {"x", ""});
  sparse.push_back({"a", "b", "c"});
  EXPECT_EQ(native_doc::detect_header_row(sparse), 12u);
  Rows late(10, {"x", "\xE3\x80\x80"});  // U+3000 counts as blank
  late.push_back({"a", "b"});
  EXPECT_EQ(native_doc::detect_header_row(late), 0u);
  Rows deep(20, {"x"});
  deep.push_back({"a", "b", "c"});
  EXPECT_EQ(native_doc::detect_header_row(deep), 0u);
}

TEST(ColumnWidths, MeasureFirstLinesWithinBounds) {
  const std::string zh30 = [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xE4\xB8\xAD"; return s; }();
  const std::string zh10 = zh30.substr(0, 30);
  EXPECT_EQ(native_doc::compute_col_widths_px({{"h", "h"}, {zh30, ""}}, 0, 2),
            (std::vector<std::uint64_t>{420, 90}));
  EXPECT_EQ(native_doc::compute_col_widths_px({{zh10}, {"ab"}}, 0, 1), std::vector<std::uint64_t>{202});
  EXPECT_EQ(native_doc::compute_col_widths_px({{"h"}, {"abc\n" + std::string(60, 'x')}}, 0, 1),
            std::vector<std::uint64_t>{90});
  EXPECT_EQ(native_doc::compute_col_widths_px({{"h"}, {std::string(12, 'x') + "\r\n"}}, 0, 1),
            std::vector<std::uint64_t>{122});
  // Only 120 characters of a cell count, and rows past the 250 after the header not at all.
  EXPECT_EQ(native_doc::compute_col_widths_px({{"h"}, {std::string(500, 'x')}}, 0, 1),
            std::vector<std::uint64_t>{420});
  Rows many(252, {"x"});
  many.push_back({std::string(40, 'x')});
  EXPECT_EQ(native_doc::compute_col_widths_px(many, 0, 1), std::vector<std::uint64_t>{90});
  many[250] = {std::string(20, 'x')};  // the 250th row after the header
  EXPECT_EQ(native_doc::compute_col_widths_px(many, 0, 1), std::vector<std::uint64_t>{186});
  EXPECT_EQ(native_doc::compute_col_widths_px({}, 0, 3), (std::vector<std::uint64_t>{90, 90, 90}));
}

TEST(SheetBuilder, RangeStartsAtFirstValueAndDropsTrailingBlanks) {
  native_doc::SheetBuilder b;
  b.put(5, 3, CellValue::string("a"));
  b.put(2, 4, CellValue::number(1));
  b.put(9, 3, CellValue::string("  "));    // a value, but blank: counted in the range only
  b.put(6, 300, CellValue::string("far"));  // beyond 256 columns: never read
  b.add_merge({2, 3, 3, 4});                // moved to the range's origin (2, 3)
  b.add_merge({7, 3, 7, 3});                // a single cell: dropped
  b.add_merge({5, 4, 9, 9});                // clamped to the last kept row and column
  auto s = std::move(b).finish("S", true);
  EXPECT_EQ(s.rows, (Rows{{"", "1"}, {"", ""}, {"", ""}, {"a", ""}}));
  EXPECT_EQ(s.total_rows, 4u);
  EXPECT_EQ(s.total_cols, 2u);
  EXPECT_FALSE(s.truncated);
  ASSERT_EQ(s.merges.size(), 2u);
  EXPECT_EQ(native_doc::to_json(s.merges[0]).dump(), R"({"start_row":0,"start_col":0,"end_row":1,"end_col":1})");
  EXPECT_EQ(native_doc::to_json(s.merges[1]).dump(), R"({"start_row":3,"start_col":1,"end_row":3,"end_col":1})");
}

TEST(SheetBuilder, HugeRepeatedBlocksStayBounded) {
  native_doc::SheetBuilder b;
  b.put_block(0, 1u << 20, 0, 1, CellValue::string("x"));
  auto s = std::move(b).finish("S", false);
  EXPECT_EQ(s.rows.size(), 50'000u);
  EXPECT_EQ(s.rows[49'999], std::vector<std::string>{"x"});
  EXPECT_EQ(s.total_rows, 1u << 20);
  EXPECT_TRUE(s.truncated);
  native_doc::SheetBuilder wide;
  wide.put_block(3, 1, 2, 1u << 14, CellValue::string("y"));
  auto w = std::move(wide).finish("W", false);
  EXPECT_EQ(w.rows, (Rows{std::vector<std::string>(256, "y")}));
  EXPECT_FALSE(w.truncated);
}

TEST(SheetJson, KeysInFieldOrder) {
  auto s = native_doc::empty_sheet("Sheet1");
  EXPECT_EQ(native_doc::to_json(s).dump(),
            R"({"name":"Sheet1","total_rows":0,"total_cols":0,"truncated":false,"header_row_idx":0,)"
            R"("col_widths_px":[],"rows":[],"merges":[]})");
}

}  // namespace
