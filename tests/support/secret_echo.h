// A key echoed in the encoded forms an endpoint may give it, and a check
// that a text shows a key in none of them, independent of the masking code.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypto.h"

namespace testsupport {

// A key whose encoded forms differ from it: "/" "+" "=" are escaped by JSON,
// HTML and percent-encoding.
inline const std::string kSlashKey = "Ab3/Kq9+Zt6Wm2/Rp8Ln4=";

// `s` in lines of `width` characters, each but the last ended by `eol`.
inline std::string wrapped(const std::string& s, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) out += (i > 0 ? eol : "") + s.substr(i, width);
  return out;
}

// The text that echoes `key` (ASCII) in the ways an endpoint may:
// JSON-escaped with "\/" and with "\u" escapes; percent-encoded in both
// cases, twice over, and with only "/" encoded; as HTML decimal and
// hexadecimal references; inside Base64 and Base64url texts at each of the
// three byte offsets; and inside Base64 wrapped at 64 and at 76 columns.
inline std::string encoded_echo(const std::string& key) {
  const char* hex = "0123456789ABCDEF";
  auto each = [&](auto form) {
    std::string out;
    for (unsigned char c : key) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : form(c);
    return out;
  };
  auto percent = [&](unsigned char c) { return std::string("%") + hex[c >> 4] + hex[c & 15]; };
  std::string lower = each(percent);
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower[i] == '%') lower[i + 1] = std::tolower(lower[i + 1]), lower[i + 2] = std::tolower(lower[i + 2]);
  std::string text = "key " + each([](unsigned char c) { return c == '/' ? std::string("\\/") : std::string(1, c); });
  text += " url ?k=" + each(percent) + "&K=" + lower +
          "&KK=" + each([&](unsigned char c) { return "%25" + percent(c).substr(1); });
  text += " path /" + each([&](unsigned char c) { return c == '/' ? percent(c) : std::string(1, c); });
  text += " json " + each([&](unsigned char c) { return "\\u00" + percent(c).substr(1); });
  text += " html " + each([](unsigned char c) { return "&#" + std::to_string(c) + ";"; });
  text += " " + each([&](unsigned char c) { return "&#x" + percent(c).substr(1) + ";"; });
  for (const std::string prefix : {"", "B", "Be"}) {
    std::string b64 = util::base64_encode(prefix + "Bearer " + key + " end");
    text += " b64 " + b64;
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    text += " url64 " + b64;
  }
  text += "\n" + wrapped(util::base64_encode(R"({"model":"vision-1","api_key":")" + key + "\"}"), 64, "\n");
  text += "\r\n" + wrapped(util::base64_encode(R"({"error":{"message":"invalid api key: )" + key + "\"}}"), 76, "\r\n");
  return text;
}

// The key (ASCII) echoed in forms that its readers read as the key: HTML
// references with leading zeros and without ";", "\x" and "\U" escapes,
// five levels of percent-encoding, a line break and indentation inside, a
// zero-width character inside, and a "+" written as a space (as form
// decoding reads it).
inline std::vector<std::string> echoes_read_as_the_key(const std::string& key) {
  const char* hex = "0123456789ABCDEF";
  auto each = [&](auto form) {
    std::string out;
    for (unsigned char c : key) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : form(c);
    return out;
  };
  auto two_hex = [&](unsigned char c) { return std::string{hex[c >> 4], hex[c & 15]}; };
  const std::size_t half = key.size() / 2;
  std::string spaced = key;
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return {
      each([](unsigned char c) { return "&#0000000000" + std::to_string(c) + ";"; }),
      each([](unsigned char c) { return "&#" + std::to_string(c); }) + " ",
      each([&](unsigned char c) { return "\\x" + two_hex(c); }),
      each([&](unsigned char c) { return "\\U000000" + two_hex(c); }),
      each([&](unsigned char c) { return "%25252525" + two_hex(c); }),
      key.substr(0, half) + "\n        " + key.substr(half),
      key.substr(0, half) + "\u200b" + key.substr(half),
      spaced,
  };
}

// One pass undoing percent escapes, JSON escapes ("\/", "\\", "\n", "\r",
// "\t", "\u" with four digits), "\x" with two and "\U" with eight below
// U+0080, and HTML decimal and hexadecimal references below U+0080 (any
// leading zeros, the ";" optional).
inline std::string undo_escapes(const std::string& text) {
  auto hex_run = [&](std::size_t at, std::size_t n) {
    return at + n <= text.size() && std::all_of(text.begin() + at, text.begin() + at + n, [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
  };
  auto hex_value = [&](std::size_t at, std::size_t n) { return std::stol(text.substr(at, n), nullptr, 16); };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && hex_run(i + 1, 2)) {
      out += static_cast<char>(hex_value(i + 1, 2));
      i += 2;
    } else if (text.compare(i, 2, "\\u") == 0 && hex_run(i + 2, 4)) {
      const long c = hex_value(i + 2, 4);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
      }
      i += 5;
    } else if (text.compare(i, 2, "\\x") == 0 && hex_run(i + 2, 2) && hex_value(i + 2, 2) < 0x80) {
      out += static_cast<char>(hex_value(i + 2, 2));
      i += 3;
    } else if (text.compare(i, 2, "\\U") == 0 && hex_run(i + 2, 8) && hex_value(i + 2, 8) < 0x80) {
      out += static_cast<char>(hex_value(i + 2, 8));
      i += 9;
    } else if (text[i] == '\\' && i + 1 < text.size() &&
               std::string_view("/\\nrt").find(text[i + 1]) != std::string_view::npos) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else if (text.compare(i, 2, "&#") == 0) {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      std::size_t digits = i + (hex ? 3 : 2);
      while (digits < text.size() && text[digits] == '0') ++digits;
      std::size_t j = digits;
      while (j < text.size() && j - digits < 7 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                  : std::isdigit(static_cast<unsigned char>(text[j]))))
        ++j;
      const long value = j > digits ? std::stol(text.substr(digits, j - digits), nullptr, hex ? 16 : 10) : 0x80;
      if (value > 0 && value < 0x80) {
        out += static_cast<char>(value);
        i = j < text.size() && text[j] == ';' ? j : j - 1;
      } else {
        out += text[i];
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text` without white space, zero-width characters and "+".
inline std::string squeezed(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\u200b") == 0 || text.compare(i, 3, "\u2060") == 0 || text.compare(i, 3, "\ufeff") == 0) {
      i += 2;
    } else if (text[i] != '+' && !std::isspace(static_cast<unsigned char>(text[i]))) {
      out += text[i];
    }
  }
  return out;
}

// True when `text` shows `key` as it is, with white space, zero-width
// characters or "+" in or out (squeezed), in Base64 (either alphabet, at any
// alignment, line breaks inside ignored), or so after undoing escapes
// (undo_escapes) up to five times over.
inline bool reveals(const std::string& text, const std::string& key) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto base64_reveals = [&](const std::string& t) {
    std::string run;
    auto run_reveals = [&] {
      for (std::size_t skip = 0; skip < 4 && skip < run.size(); ++skip) {
        std::string bytes;
        unsigned bits = 0, n = 0;
        for (std::size_t i = skip; i < run.size(); ++i) {
          bits = (bits << 6) | static_cast<unsigned>(alphabet.find(run[i]));
          if ((n += 6) >= 8) bytes += static_cast<char>((bits >> (n -= 8)) & 0xFF);
        }
        if (bytes.find(key) != std::string::npos) return true;
      }
      return false;
    };
    for (char c : t + " ") {
      const char normal = c == '-' ? '+' : c == '_' ? '/' : c;
      if (alphabet.find(normal) != std::string::npos) {
        run += normal;
      } else if ((c != '\r' && c != '\n') || run.empty()) {
        if (run.size() >= 8 && run_reveals()) return true;
        run.clear();
      }
    }
    return false;
  };
  const std::string squeezed_key = squeezed(key);
  std::string t = text;
  for (int round = 0; round < 6; ++round, t = undo_escapes(t))
    if (t.find(key) != std::string::npos || squeezed(t).find(squeezed_key) != std::string::npos || base64_reveals(t))
      return true;
  return false;
}

}  // namespace testsupport
