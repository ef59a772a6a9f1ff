// Masking of secrets by value: every occurrence of a known key or token in a
// text, as it is or encoded, is replaced by a marker, whatever the secret's
// shape. Used for every message that comes from the engine or goes into
// diagnostics.
//
// Secrets shorter than 8 characters are never masked by value: a short key
// would mask ordinary words.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace util {

inline constexpr std::size_t kMinMaskedSecretChars = 8;
inline constexpr std::string_view kSecretMarker = "[REDACTED]";

// True for a member name that holds a secret: its ASCII lower-case form
// contains "key", "secret", "credential", "password" or "authorization", or
// "token" but not "tokens" (so `input_tokens` is a count, `access_token` a
// secret).
bool is_secret_member_name(std::string_view name);

// `text` with every occurrence of each secret replaced by `marker`: as it
// is, encoded, or in Base64 or Base64url (the characters that encode it alone
// at each of the three byte offsets it may have in a longer encoded text).
// Secrets are looked for in the text and in its decoded views, each read as
// the escape's own reader reads it: percent escapes (nested to any depth at
// once, so "%25252F" is "/"), backslash escapes ("\u" with surrogate pairs,
// "\U", "\x" and JSON's), HTML character references (decimal and
// hexadecimal with any leading zeros and an optional ";", and the named ones
// that stand for an ASCII character), up to four times over (an HTML
// reference percent-encoded). Each view is read without white space and
// default-ignorable characters inside a run (a key broken by a line break
// and indentation, or with a zero-width character inside, is still the key;
// a gap of more than 64 of them ends the run), and a "+" of a secret is also
// matched by a space, as form decoding writes it. A match in a view masks the
// bytes of the text it was decoded from, whole escape sequences and whole
// UTF-8 characters. Overlapping matches make one marker. Each secret is
// trimmed of white space first; those then shorter than 8 characters are
// skipped. Linear in the text's length. Never fails.
std::string mask_secrets(std::string_view text, std::span<const std::string> secrets,
                         std::string_view marker = kSecretMarker);

// The secret values inside a JSON value: the text of every member whose name
// is a secret name (is_secret_member_name), at any depth up to 64 levels,
// trimmed, at least 8 characters, each once. For an engine configuration
// these are the keys handed to the engine.
std::vector<std::string> secret_values(const Json& value);
// The same for JSON text; nothing when it does not parse.
std::vector<std::string> secret_values_in_text(std::string_view json_text);

// Secrets the application holds (model keys, account tokens), remembered for
// the life of the process so that diagnostics can remove them by value even
// after they were replaced. Values shorter than 8 characters (after trimming)
// are ignored; the most recent 256 distinct values are kept. Thread-safe.
void hold_secret(std::string_view value);
std::vector<std::string> held_secrets();

}  // namespace util
