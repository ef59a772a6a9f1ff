// A key echoed in the encoded forms an endpoint may give it, and a check
// that a text shows a key in none of them, independent of the masking code.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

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

// One pass undoing percent escapes, JSON escapes ("\/", "\\", "\u" with four
// digits below U+0080) and HTML decimal and hexadecimal references below
// U+0080.
inline std::string undo_escapes(const std::string& text) {
  auto hex_run = [&](std::size_t at, std::size_t n) {
    return at + n <= text.size() && std::all_of(text.begin() + at, text.begin() + at + n, [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && hex_run(i + 1, 2)) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text.compare(i, 2, "\\u") == 0 && hex_run(i + 2, 4) &&
               std::stoi(text.substr(i + 2, 4), nullptr, 16) < 0x80) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\')) {
      out += text[++i];
    } else if (text.compare(i, 2, "&#") == 0) {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      const std::size_t digits = i + (hex ? 3 : 2);
      std::size_t j = digits;
      while (j < text.size() && j - digits < 7 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                  : std::isdigit(static_cast<unsigned char>(text[j]))))
        ++j;
      const long value = j > digits ? std::stol(text.substr(digits, j - digits), nullptr, hex ? 16 : 10) : 0x80;
      if (j < text.size() && text[j] == ';' && value < 0x80) {
        out += static_cast<char>(value);
        i = j;
      } else {
        out += text[i];
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when `text` shows `key` as it is, in Base64 (either alphabet, at any
// alignment, line breaks inside ignored), or so after undoing escapes
// (undo_escapes) up to three times over.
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
  std::string t = text;
  for (int round = 0; round < 4; ++round, t = undo_escapes(t))
    if (t.find(key) != std::string::npos || base64_reveals(t)) return true;
  return false;
}

}  // namespace testsupport
