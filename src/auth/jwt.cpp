/*
 * Reads the expiry time out of a token's payload. The piece between the first and second dot is
 * decoded as URL-safe Base64, strictly parsed as JSON and searched for a whole-number "exp". A
 * failure at any step gives no value, which callers must treat as an unknown expiry.
 */
#include <array>

#include "auth/status.h"

namespace auth {
namespace {

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe Base64 without padding characters; the unused low bits of the
// last symbol must be zero (the canonical form).
std::optional<std::string> decode_unpadded(std::string_view s) {
  // One leftover symbol carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned accumulator, which is harmless because only
    // the lowest `bits` bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "TQ" gives 19 * 64 + 16 = 1232; the upper 8 of 12 bits are 77, 'M', and the lower 4 are zero.
  // "TR" leaves a 1 there and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// URL-safe Base64 with the padding a canonical encoder writes.
std::optional<std::string> decode_padded(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string_view body = s.substr(0, s.size() - pad);
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  if (pad > 0 && body.size() % 4 == 0) return std::nullopt;  // padding where none belongs
  return decode_unpadded(body);
}

}  // namespace

std::optional<std::int64_t> jwt_exp_epoch(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string_view piece = rest.substr(0, rest.find('.'));
  auto bytes = decode_unpadded(piece);
  // '=' is not in the symbol table, so a padded piece fails the first decoder and gets its chance
  // here.
  if (!bytes) bytes = decode_padded(piece);
  if (!bytes) return std::nullopt;
  auto json = util::parse_json_strict(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("exp");
  if (it == json->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Larger values would not fit the signed result. Negative numbers take the branch below, and a
    // fraction yields nothing.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace auth
