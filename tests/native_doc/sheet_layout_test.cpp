/*
 * Checks the steps that turn raw cell values into a finished sheet, without any file. The first
 * tests cover the text shown for numbers, dates and strings, and the choice of which number
 * formats mean a date. The next take a ready grid and find its header row and column widths. The
 * SheetBuilder tests put cells and merges in various orders, then call finish, which fixes the
 * origin, drops trailing blanks and applies the limits of 50,000 rows and 256 columns. The last
 * test pins the JSON form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <tuple>

#include "native_doc/cell_value.h"
#include "native_doc/sheet.h"
#include "native_doc/sheet_builder.h"

namespace {

using native_doc::CellValue;
using Rows = std::vector<std::vector<std::string>>;

native_doc::CellGrid grid(const Rows& rows) { return native_doc::CellGrid::of(rows); }

// The cases fit a rounding to eight decimals with trailing zeros removed: 0.1 + 0.2 becomes
// 0.30000000 and then "0.3", while 1e-9 rounds away to "0". Negative zero loses its sign. In
// strings, trailing carriage returns go but inner line breaks stay.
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

// A cell whose text float_text gives back unchanged is stored as it stands;
// every text taken so must be exactly what the conversion would give.
TEST(CellText, NumberTextsTakenAsTheyStandAreTheirOwnFloatText) {
  // The accepted texts have at most 15 digits and 8 decimals, but that alone is not enough. Near
  // 123456789012 neighbouring doubles lie about 0.000015 apart, so eight decimals expose the error
  // of "123456789012.345"; near 9999999 they lie about 0.000000002 apart, and eight decimals still
  // come back exactly.
  struct Case { const char* text; bool taken; };
  const Case cases[] = {
      {"0", true}, {"7", true}, {"-12", true}, {"2.5", true}, {"-0.25", true}, {"0.00000001", true},
      {"123456789012345", true}, {"1234567.12345678", true}, {"-9999999.99999999", true},
      {"-0", false}, {"007", false}, {"5.0", false}, {"5.", false}, {".5", false}, {"+5", false},
      {"1e5", false}, {"0.000000001", false}, {"1234567890123456", false}, {"12345678.12345678", false},
      {" 5", false}, {"5 ", false}, {"", false}, {"-", false}, {"1.2.3", false}, {"NaN", false},
      // float_text shows these with their binary error ("…34500122").
      {"123456789012.345", false}, {"99999999999999.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(native_doc::is_float_text(c.text), c.taken) << c.text;
  auto own_text = [](const std::string& t) {
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return native_doc::float_text(d);
  };
  for (const auto& c : cases) {
    if (c.taken) {
      EXPECT_EQ(own_text(c.text), c.text);
    }
  }
  // Numbers of every size and precision, as a writer prints them.
  std::mt19937_64 rng(7);
  int taken = 0;
  for (int i = 0; i < 200'000; ++i) {
    // A 53-bit integer scaled by a power of two from -70 to 9, so values range from tiny fractions
    // up to about 2^62.
    const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 70) *
                     (rng() % 2 ? 1 : -1);
    char buf[64];
    // Between 0 and 9 decimals are printed, one more than float_text keeps, so some texts have to
    // be turned down. The longest result, a sign, 19 digits, a point and 9 decimals, fits well
    // within the buffer.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, static_cast<int>(rng() % 10));
    std::string text(buf, r.ptr);
    while (text.find('.') != std::string::npos && (text.back() == '0' || text.back() == '.')) text.pop_back();
    if (!native_doc::is_float_text(text)) continue;
    ++taken;
    ASSERT_EQ(own_text(text), text);
  }
  // Without this floor the loop would also pass if is_float_text rejected everything.
  EXPECT_GT(taken, 50'000);
}

// Serials 1 and 61 are 60 apart, but 1900-01-01 and 1900-03-01 are only 59 days apart; the extra
// one is the phantom leap day, so serials before it need a different offset. 14.5 / 24 has no
// exact binary form, so the time must be rounded to reach 14:30:00.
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

// Letters count as date parts only outside quotes and brackets, so the d in "[Red]" and in a
// quoted "d" do not make a date. An elapsed-time part such as "[h]" does. With an empty code, the
// built-in id decides.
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

// Two filled cells are enough at index 2 but not at index 10, while three are enough at index 12
// but not at index 20. Two cells above a row of five are too few. When no row qualifies, the
// answer is 0.
TEST(HeaderRow, FirstRowWithEnoughFilledCells) {
  EXPECT_EQ(native_doc::detect_header_row(grid({})), 0u);
  EXPECT_EQ(native_doc::detect_header_row(grid({{"a", "b"}, {"1", "2", "3", "4", "5"}})), 1u);
  EXPECT_EQ(native_doc::detect_header_row(grid({{"t"}, {"a", " "}, {"a", "b"}})), 2u);
  Rows sparse(12, {"x", ""});
  sparse.push_back({"a", "b", "c"});
  EXPECT_EQ(native_doc::detect_header_row(grid(sparse)), 12u);
  Rows late(10, {"x", "\xE3\x80\x80"});  // U+3000 counts as blank
  late.push_back({"a", "b"});
  EXPECT_EQ(native_doc::detect_header_row(grid(late)), 0u);
  Rows deep(20, {"x"});
  deep.push_back({"a", "b", "c"});
  EXPECT_EQ(native_doc::detect_header_row(grid(deep)), 0u);
}

TEST(ColumnWidths, MeasureFirstLinesWithinBounds) {
  const std::string zh30 = [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xE4\xB8\xAD"; return s; }();
  // 30 bytes are ten characters here, since each takes three bytes in UTF-8.
  const std::string zh10 = zh30.substr(0, 30);
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({{"h", "h"}, {zh30, ""}}), 0, 2),
            (std::vector<std::uint64_t>{420, 90}));
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({{zh10}, {"ab"}}), 0, 1), std::vector<std::uint64_t>{202});
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({{"h"}, {"abc\n" + std::string(60, 'x')}}), 0, 1),
            std::vector<std::uint64_t>{90});
  // In these body cells a width is 8 pixels per ASCII character plus 26, so 12 characters give 122
  // and the line ending adds nothing. Results are held between 90 and 420.
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({{"h"}, {std::string(12, 'x') + "\r\n"}}), 0, 1),
            std::vector<std::uint64_t>{122});
  // Only 120 characters of a cell count, and rows past the 250 after the header not at all.
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({{"h"}, {std::string(500, 'x')}}), 0, 1),
            std::vector<std::uint64_t>{420});
  Rows many(252, {"x"});
  // This row lands at index 252, past the last measured one; if it counted, its 40 characters
  // would give 346 instead of 90.
  many.push_back({std::string(40, 'x')});
  EXPECT_EQ(native_doc::compute_col_widths_px(grid(many), 0, 1), std::vector<std::uint64_t>{90});
  many[250] = {std::string(20, 'x')};  // the 250th row after the header
  EXPECT_EQ(native_doc::compute_col_widths_px(grid(many), 0, 1), std::vector<std::uint64_t>{186});
  EXPECT_EQ(native_doc::compute_col_widths_px(grid({}), 0, 3), (std::vector<std::uint64_t>{90, 90, 90}));
}

// The first row and the first column come from different cells, (2, 4) and (5, 3), which makes the
// origin (2, 3). Rows 6 to 9 hold nothing visible within the window, so four rows remain. The last
// merge moves to (3, 1)-(7, 6) and is clamped to the single cell (3, 1), yet it stays: only a
// merge given as one cell is dropped.
TEST(SheetBuilder, RangeStartsAtFirstValueAndDropsTrailingBlanks) {
  native_doc::SheetSetBudget budget;
  native_doc::SheetBuilder b(budget);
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
  native_doc::SheetSetBudget budget;
  native_doc::SheetBuilder b(budget);
  // One run is repeated over 1,048,576 rows. Only 50,000 are kept, but total_rows still reports
  // them all and truncated is set. Cutting 16,384 columns down to 256 below does not set
  // truncated.
  b.put_rows(0, 1u << 20, {{0, 1, CellValue::string("x")}});
  auto s = std::move(b).finish("S", false);
  EXPECT_EQ(s.rows.size(), 50'000u);
  EXPECT_EQ(s.rows[49'999], std::vector<std::string>{"x"});
  EXPECT_EQ(s.total_rows, 1u << 20);
  EXPECT_TRUE(s.truncated);
  native_doc::SheetBuilder wide(budget);
  wide.put_rows(3, 1, {{2, 1u << 14, CellValue::string("y")}});
  auto w = std::move(wide).finish("W", false);
  EXPECT_EQ(w.rows, (Rows{std::vector<std::string>(256, "y")}));
  EXPECT_FALSE(w.truncated);
}

// Cells at distinct places make the same sheet in whatever order they come,
// the window of kept rows and columns moving as earlier ones arrive.
TEST(SheetBuilder, CellsInAnyOrderMakeTheSameSheet) {
  struct Cell { std::uint32_t row, col; std::string text; };
  std::vector<Cell> cells;
  for (std::uint32_t r = 4; r < 40; r += 3)
    for (std::uint32_t c = 2; c < 30; c += 1 + r % 4) cells.push_back({r, c, std::to_string(r) + "," + std::to_string(c)});
  // This cell moves the origin to (2, 1), so the final window covers rows 2 to 50,001 and columns
  // 1 to 256. While the first row is still 4, row 50,003 fits, so a cell already taken in may have
  // to be dropped again.
  cells.push_back({2, 1, "top left"});
  cells.push_back({50'003, 3, "below the window"});
  cells.push_back({7, 258, "right of the window"});
  cells.push_back({9, 5, " "});
  // Each order gets its own budget and builder, so no run is affected by what an earlier one used.
  // Comparing the JSON covers rows, totals and widths at once.
  auto build = [](const std::vector<Cell>& order) {
    native_doc::SheetSetBudget budget;
    native_doc::SheetBuilder b(budget);
    for (const auto& c : order) b.put_text(c.row, c.col, c.text);
    return native_doc::to_json(std::move(b).finish("S", false)).dump();
  };
  std::vector<Cell> sorted = cells;
  std::ranges::sort(sorted, [](const Cell& a, const Cell& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
  const std::string want = build(sorted);
  // Equal results alone would not show a cell lost in every order, so the content of the reference
  // is checked too: the corner is there and neither outside cell is.
  EXPECT_NE(want.find("top left"), std::string::npos);
  EXPECT_EQ(want.find("window"), std::string::npos);
  std::vector<Cell> reversed(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(build(reversed), want);
  std::vector<Cell> shuffled = cells;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  EXPECT_EQ(build(shuffled), want);
}

// A later put replaces an earlier one wherever it lands, also in a row already left behind.
// Emptying (0, 2) leaves column 2 without text, so the sheet shrinks to two columns.
TEST(SheetBuilder, TheLastValueOfACellWinsInAnyOrder) {
  native_doc::SheetSetBudget budget;
  native_doc::SheetBuilder b(budget);
  b.put_text(0, 0, "a");
  b.put_text(0, 2, "c");
  b.put_text(0, 0, "again");  // after a later cell
  b.put_text(1, 1, "x");
  b.put_text(1, 1, "y");      // right after itself
  b.put_text(0, 1, "b");      // between two cells of an earlier row
  b.put_text(0, 2, "");       // emptied
  auto s = std::move(b).finish("S", false);
  EXPECT_EQ(s.rows, (Rows{{"again", "b"}, {"", "y"}}));
}

// Cells that each move the window's left edge are held out of order; what
// falls outside the final window never stays.
TEST(SheetBuilder, CellsMovingTheWindowLeftStayBounded) {
  native_doc::SheetSetBudget budget;
  native_doc::SheetBuilder b(budget);
  // The test comes before the decrement, so the body sees 99,999 down to 0 and the unsigned
  // counter never wraps inside it. Each put becomes the new left edge, and in the end only columns
  // 0 to 255 may remain.
  for (std::uint32_t c = 100'000; c-- > 0;) b.put_text(0, c, std::to_string(c));
  auto s = std::move(b).finish("S", false);
  ASSERT_EQ(s.rows.size(), 1u);
  ASSERT_EQ(s.rows.cols(), 256u);
  for (std::size_t c = 0; c < 256; ++c) ASSERT_EQ(s.rows[0][c], std::to_string(c));
}

// The text is compared whole, so reordering, renaming or leaving out a key fails here, even for a
// sheet with no cells.
TEST(SheetJson, KeysInFieldOrder) {
  auto s = native_doc::empty_sheet("Sheet1");
  EXPECT_EQ(native_doc::to_json(s).dump(),
            R"({"name":"Sheet1","total_rows":0,"total_cols":0,"truncated":false,"header_row_idx":0,)"
            R"("col_widths_px":[],"rows":[],"merges":[]})");
}

}  // namespace
