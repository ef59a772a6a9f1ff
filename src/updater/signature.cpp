/*
 * Verifies an Ed25519 signature with OpenSSL. The hexadecimal key becomes 32 raw bytes, then a key
 * object, then the input of a one-shot verification. Smart pointers own the OpenSSL objects, so
 * each early return frees them.
 */
#include "updater/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace updater {

namespace {

constexpr std::size_t kKeyBytes = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Gives -1 for a character that is no hexadecimal digit; test for it before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<unsigned char, kKeyBytes>> key_bytes(std::string_view hex) {
  // The exact length also keeps the index 2 * i + 1 below within the text.
  if (hex.size() != 2 * kKeyBytes) return std::nullopt;
  std::array<unsigned char, kKeyBytes> out{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a3" gives 10 and 3, so 10 * 16 + 3 = 163.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  // OpenSSL queues errors per thread; what is left would otherwise show up as the reason of a
  // later failure.
  ERR_clear_error();
  if (e == 0) return "OpenSSL refused the key";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<bool, std::string> ed25519_verify(std::string_view public_key_hex, std::string_view message,
                                                std::string_view signature) {
  auto raw = key_bytes(public_key_hex);
  if (!raw) return std::unexpected("public key must be 64 hexadecimal digits");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!key) return std::unexpected(openssl_error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts none
  // here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(openssl_error());
  // Returns 1 for a match and 0 or a negative value otherwise; everything but 1 is answered as
  // false.
  int r = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return r == 1;
}

}  // namespace updater
