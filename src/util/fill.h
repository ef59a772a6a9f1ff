// Filling "{}" holes of a message pattern in order (g++ 12 has no
// std::format). Texts go in as they are, integers in decimal; holes
// without an argument stay as written.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace util {

namespace detail {
inline std::string fill_piece(std::string_view s) { return std::string(s); }
inline std::string fill_piece(const std::string& s) { return s; }
inline std::string fill_piece(const char* s) { return s; }
template <std::integral T>
std::string fill_piece(T v) { return std::to_string(v); }
}  // namespace detail

template <class... A>
std::string fill(std::string_view pattern, const A&... args) {
  std::string out;
  const std::string pieces[] = {detail::fill_piece(args)..., std::string()};
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(A)) {
      out += pieces[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace util
