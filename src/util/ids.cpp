/*
 * Stamps the version and variant bits into 16 random bytes and writes them as hex; shorter ids are
 * cut from the front of that text.
 */
#include "util/ids.h"

#include <array>
#include <cstdint>

#include "util/crypto.h"

namespace util {

std::string uuid_v4_hex() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b.data(), b.size());
}

std::string new_id(std::string_view prefix, std::size_t digits) {
  std::string hex = uuid_v4_hex();
  // Asking for 40 digits gives 32.
  if (digits > hex.size()) digits = hex.size();
  return std::string(prefix) + hex.substr(0, digits);
}

}  // namespace util
