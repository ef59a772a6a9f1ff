// A key echoed in the encoded forms an endpoint may give it, and a check
// that a text shows a key in none of them, independent of the masking code.
#pragma once

#include <cctype>
#include <string>

#include "util/crypto.h"

namespace testsupport {

// A key whose encoded forms differ from it: "/" "+" "=" are escaped by JSON
// and by percent-encoding.
inline const std::string kSlashKey = "Ab3/Kq9+Zt6Wm2/Rp8Ln4=";

// The text that echoes `key` in the ways an endpoint may: JSON-escaped with
// "\/", percent-encoded in both cases, and inside Base64 and Base64url texts
// at each of the three byte offsets.
inline std::string encoded_echo(const std::string& key) {
  std::string escaped, percent;
  for (char c : key) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : key) {
    if (std::isalnum(c)) percent += static_cast<char>(c);
    else percent += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  std::string lower = percent;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower[i] == '%') lower[i + 1] = std::tolower(lower[i + 1]), lower[i + 2] = std::tolower(lower[i + 2]);
  std::string text = "key " + escaped + " url ?k=" + percent + "&K=" + lower;
  for (const std::string prefix : {"", "B", "Be"}) {
    std::string b64 = util::base64_encode(prefix + "Bearer " + key + " end");
    text += " b64 " + b64;
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    text += " url64 " + b64;
  }
  return text;
}

// True when `text` shows `key` as it is, with "\/" for "/", percent-encoded
// or in Base64 (either alphabet) at any alignment.
inline bool reveals(const std::string& text, const std::string& key) {
  std::string unescaped = text, decoded;
  for (std::size_t at; (at = unescaped.find("\\/")) != std::string::npos;) unescaped.erase(at, 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  if (text.find(key) != std::string::npos || unescaped.find(key) != std::string::npos ||
      decoded.find(key) != std::string::npos)
    return true;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
  for (char c : text + " ") {
    const char normal = c == '-' ? '+' : c == '_' ? '/' : c;
    if (alphabet.find(normal) != std::string::npos) {
      run += normal;
    } else {
      if (run.size() >= 8 && run_reveals()) return true;
      run.clear();
    }
  }
  return false;
}

}  // namespace testsupport
