#include "util/case_fold.h"

#include <locale.h>
#include <wctype.h>

#include "util/text.h"

namespace util {

namespace {

// The C.UTF-8 locale carries the Unicode case tables; it is built into glibc
// and does not depend on the user's locale settings.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_scalar(s, pos);
    if (c == U'\u0130') {  // capital I with dot above: the one full mapping longer than one character
      out += 'i';
      append_utf8(out, U'\u0307');
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
    append_utf8(out, lower);
  }
  return out;
}

}  // namespace util
