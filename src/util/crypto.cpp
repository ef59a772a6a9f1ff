/*
 * Wraps OpenSSL for SHA-256, Base64 and random bytes. A Sha256 object takes any number of update
 * calls and then one digest or hex call. Failing to set up a hash or to get random bytes aborts
 * the process, while bad Base64 text comes back as an error message.
 */
#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace util {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // This finishes the context, which takes no further data without a new init. hex calls digest,
  // so use one or the other, once.
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::hex() {
  auto d = digest();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x3F becomes "3f".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
  // encoder also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// Expects a character already checked against the alphabet; whatever is left over counts as "/",
// 63.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Unpadded text is refused, while empty text passes and decodes to nothing.
  if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Padding is accepted only in the last two places.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::unexpected("invalid Base64 character");
  }
  if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=')
    return std::unexpected("invalid Base64 padding");
  if (!text.empty() && text.back() == '=') {
    // The last character before the padding may not carry bits that no
    // byte holds ("QR==" is refused, "QQ==" is the canonical form).
    const bool two = text[text.size() - 2] == '=';
    // With two padding signs, two characters hold 12 bits for one byte, so 4 are spare; with one
    // sign, 18 bits hold two bytes and 2 are spare. In "QR==" the R is 17, and 17 & 0x0F = 1, so
    // it is refused; Q is 16 and leaves 0.
    const char last = text[text.size() - (two ? 3 : 2)];
    if ((sextet(last) & (two ? 0x0F : 0x03)) != 0) return std::unexpected("invalid Base64 trailing bits");
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("invalid Base64");
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
  // single byte "A".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

void random_bytes(std::uint8_t* out, std::size_t size) {
  // Aborting means no caller goes on with a buffer that was not filled.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) std::abort();
}

}  // namespace util
