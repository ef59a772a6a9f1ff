// SHA-256, Base64 and random bytes through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace util {

// Incremental SHA-256; `hex` ends the digest (64 lowercase hex digits).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> digest();
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Accepts padded standard Base64 only; anything else is an error.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Cryptographically strong random bytes; aborts when the generator fails.
void random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace util
