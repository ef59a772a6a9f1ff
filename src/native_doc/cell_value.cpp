#include "native_doc/cell_value.h"

#include <charconv>
#include <cmath>

#include "util/text.h"

namespace native_doc {

namespace {

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kEpoch18991230 = -25569;  // days from 1970-01-01

}  // namespace

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  char buf[400];  // 1.8e308 with 8 decimals fits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 8);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s == "-0") return "0";
  return std::string(s);
}

bool is_float_text(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return false;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac_digits = i - frac_start;
    if (frac_digits == 0 || frac_digits > 8 || text[i - 1] == '0') return false;
  }
  if (i != text.size()) return false;
  // An integer below 1e15 converts exactly. With decimals, below 1e7 the
  // nearest double lies within 1e-9 of the text, so rounding it to 8
  // decimals gives the text back; larger values show their binary error.
  if (frac_digits == 0 ? int_digits > 15 : int_digits > 7) return false;
  // "-0" reads as "0".
  return !(int_start == 1 && frac_digits == 0 && text[1] == '0');
}

std::string serial_datetime_text(double serial, bool date1904) {
  // Serials before 1900-03-01 carry Excel's phantom 1900-02-29, hence the +1.
  double f = date1904 ? serial + 1462.0 : serial;
  if (!std::isfinite(f) || f < 0 || f > 2958466.0) return shortest_decimal(serial);
  if (f < 60.0) f += 1.0;
  auto ms = static_cast<std::int64_t>(std::llround(f * kMsPerDay));
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(kEpoch18991230 + days, y, mo, d);
  if (y > 9999) return shortest_decimal(serial);
  unsigned h = static_cast<unsigned>(rest / 3'600'000), mi = static_cast<unsigned>(rest / 60'000 % 60);
  unsigned sec = static_cast<unsigned>(rest / 1000 % 60), milli = static_cast<unsigned>(rest % 1000);
  // Fixed-width digits by hand: this runs for every date cell of a sheet.
  char buf[32];
  char* p = buf;
  auto digits = [&p](std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
    p += width;
  };
  digits(static_cast<std::uint64_t>(y), 4);
  *p++ = '-'; digits(mo, 2); *p++ = '-'; digits(d, 2);
  *p++ = ' '; digits(h, 2); *p++ = ':'; digits(mi, 2); *p++ = ':'; digits(sec, 2);
  if (milli != 0) { *p++ = '.'; digits(milli, 3); }
  // Midnight shows the date alone (short enough to need no heap block).
  if (h == 0 && mi == 0 && sec == 0 && milli == 0) return std::string(buf, 10);
  return std::string(buf, p);
}

std::string error_code_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR";
  }
}

std::string cell_to_text(const CellValue& v) {
  using K = CellValue::Kind;
  switch (v.kind) {
    case K::Empty: return {};
    case K::Int: return std::to_string(v.i);
    case K::Float: return float_text(v.f);
    case K::Bool: return v.i ? "TRUE" : "FALSE";
    case K::DateTime: return serial_datetime_text(v.f, v.date1904);
    case K::Text: {
      std::string s = v.text;
      while (!s.empty() && s.back() == '\r') s.pop_back();
      return s;
    }
    case K::IsoText:
    case K::Error: return v.text;
  }
  return {};
}

bool is_date_format(std::uint32_t id, std::string_view code) {
  // Built-in dates and times, the East Asian ones (27-36, 50-58) included.
  if (code.empty())
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58);
  // A custom code shows a date when a date or time letter stands outside
  // quotes, escapes and bracketed sections ([Red], [$-409]); [h] or [mm]
  // brackets are elapsed times and count too.
  bool in_quote = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_quote) { in_quote = c != '"'; continue; }
    switch (c) {
      case '"': in_quote = true; continue;
      case '\\': case '_': case '*': ++i; continue;
      case '[': {
        std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        std::string inner = util::ascii_lower(code.substr(i + 1, close - i - 1));
        if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) return true;
        i = close;
        continue;
      }
      default: break;
    }
    switch (c | 0x20) {
      case 'd': case 'm': case 'y': case 'h': case 's': return true;
      default: break;
    }
  }
  return false;
}

}  // namespace native_doc
