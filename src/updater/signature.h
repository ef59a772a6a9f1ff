// Ed25519 signature checks (RFC 8032) through OpenSSL 3.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace updater {

// Whether `signature` (64 bytes) signs exactly `message` under the public
// key given as 64 hexadecimal digits. The error is a key that cannot be
// loaded (wrong length, not hexadecimal, refused by the library), with the
// reason.
std::expected<bool, std::string> ed25519_verify(std::string_view public_key_hex, std::string_view message,
                                                std::string_view signature);

}  // namespace updater
