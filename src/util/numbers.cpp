#include "util/numbers.h"

#include <algorithm>
#include <charconv>

namespace util {

std::string fixed_decimal(double value, int decimals) {
  // The largest double has 309 digits before the point.
  char buf[420];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::clamp(decimals, 0, 100));
  return std::string(buf, r.ptr);
}

std::string mebibytes_text(std::uint64_t bytes) { return fixed_decimal(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace util
