/*
 * Scans, cuts and rewrites UTF-8 text held in byte strings. A single strict decoder decides what a
 * well-formed character is, and the functions that walk the text differ in how they treat invalid
 * bytes: counting and cutting take each invalid subpart as one character, trimming stops there,
 * validation fails and the lossy copy puts in a replacement. The ASCII case and percent-encoding
 * functions work byte by byte without the decoder. Nothing here keeps state between calls.
 */
#include "util/text.h"

namespace util {

// Zero-width characters are not in the set: U+200B lies just past the range ending at U+200A.
bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid sequence starting at `pos`, or 0 when it is invalid;
// `bad` receives the length of the maximal invalid subpart in that case.
std::size_t valid_sequence(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  bad = 1;
  if (c0 < 0x80) { cp = c0; return 1; }
  std::size_t need;
  // Bounds for the second byte only; later bytes take the full 80 to BF. The narrowed cases refuse
  // overlong forms (after E0 and F0), surrogates (after ED) and values above 10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) { need = 1; cp = c0 & 0x1F; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2; cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3; cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The byte that fails is not counted as bad, so reading resumes at it: in E2 82 41, bad is 2
    // and 41 is then read as "A".
    if (pos + k >= s.size()) { bad = k; return 0; }
    unsigned char ck = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) { bad = k; return 0; }
    // Six bits join per byte: E2 82 AC goes from 2 to 82 to 20AC, the euro sign.
    cp = (cp << 6) | (ck & 0x3F);
  }
  return need + 1;
}

}  // namespace

// Needs pos < s.size(). It moves pos by at least one byte even on invalid input, so loops over it
// end. A result of U+FFFD may be an invalid subpart or that very character in the text.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  std::size_t bad = 1;
  std::size_t n = valid_sequence(s, pos, cp, bad);
  if (n == 0) { pos += bad; return 0xFFFD; }
  pos += n;
  return cp;
}

// Expects a scalar value; surrogates and values above 10FFFF are not checked for. For example E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t p = begin;
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, p, c, bad);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  return trim_end(s.substr(begin));
}

std::string trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    // At most three steps back, as the longest sequence has four bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, start, c, bad);
    // The sequence must reach exactly to the end: for a space followed by a stray 80, n is 1 but
    // the tail is 2 bytes, so both stay.
    if (n != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_scalar(s, pos);
  return count;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_scalar(s, pos);
  return std::string(s.substr(0, pos));
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, pos, c, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, pos, c, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 80 or above, so they pass unchanged and the text stays
    // valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string percent_encoded(std::string_view s, std::string_view keep) {
  const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // ASCII letters and digits only: isalnum follows the locale (Latin-1 letters).
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || std::string_view("-._~").find(c) != std::string_view::npos ||
        keep.find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so both halves index 0 to 15: E9 becomes "%E9".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace util
