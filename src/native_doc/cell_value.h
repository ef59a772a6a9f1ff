// What a workbook cell holds, and its text as the reader shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace native_doc {

struct CellValue {
  enum class Kind { Empty, Int, Float, Text, Bool, DateTime, IsoText, Error };
  Kind kind = Kind::Empty;
  std::int64_t i = 0;     // Int; Bool (0 or 1)
  double f = 0;           // Float; DateTime serial
  bool date1904 = false;  // DateTime: the workbook's date system
  std::string text;       // Text, IsoText, Error

  static CellValue integer(std::int64_t v) { CellValue c; c.kind = Kind::Int; c.i = v; return c; }
  static CellValue number(double v) { CellValue c; c.kind = Kind::Float; c.f = v; return c; }
  static CellValue boolean(bool v) { CellValue c; c.kind = Kind::Bool; c.i = v; return c; }
  static CellValue date(double serial, bool d1904) {
    CellValue c; c.kind = Kind::DateTime; c.f = serial; c.date1904 = d1904; return c;
  }
  static CellValue string(std::string v, Kind k = Kind::Text) {
    CellValue c; c.kind = k; c.text = std::move(v); return c;
  }
};

// The cell's text: numbers without needless decimals (at most 8), dates as
// "2024-03-05 14:30:00" (time dropped at midnight), text without trailing
// carriage returns, booleans as TRUE/FALSE, errors as their usual text.
std::string cell_to_text(const CellValue& v);

// Number text of a float: whole numbers below 1e15 without decimals, others
// rounded to 8 decimals with trailing zeros removed; "NaN", "inf", "-inf".
std::string float_text(double v);

// True when `text` is a decimal that float_text gives back unchanged for
// its own value: an optional minus, no needless zeros, no exponent, an
// integer of at most 15 digits or at most 7 digits and 8 decimals. Such a
// cell needs no conversion.
bool is_float_text(std::string_view text);

// A date-time serial of the 1900 (or 1904) date system as calendar text;
// the serial's shortest decimal form when it has no calendar date.
std::string serial_datetime_text(double serial, bool date1904);

// Text of a spreadsheet error code as stored in binary workbooks (0x07 is
// "#DIV/0!"); unknown codes give "#ERR".
std::string error_code_text(std::uint8_t code);

// Whether a number format shows a date or time. `id` is the format's number,
// `code` its format string (empty for a built-in format).
bool is_date_format(std::uint32_t id, std::string_view code);

}  // namespace native_doc
