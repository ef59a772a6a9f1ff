// Decoding of text files of unknown encoding, and the legacy decoders it
// uses. The legacy decoders follow the WHATWG Encoding Standard's algorithms;
// their two-byte and four-byte tables come from ICU (see legacy_codecs.cpp
// for the few entries corrected to the WHATWG indexes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace native_doc {

// The most of a text file that is decoded: the reader shows no more of a
// text original, and the engine refuses a larger text file.
inline constexpr std::uint64_t kMaxDecodedTextBytes = 32ull << 20;

struct DecodedText {
  std::string text;   // UTF-8
  std::string label;  // "UTF-8", "UTF-8-BOM", "UTF-16LE", "UTF-16BE", "Shift_JIS",
                      // "GB18030" or "GB18030 (容错)"
};

// Decodes any bytes: byte-order marks first, then strict UTF-8, then strict
// GB18030 and Shift_JIS (the kana count of the first 4,000 characters breaks
// a tie), else lossy GB18030. Never fails.
DecodedText decode_text_bytes(std::string_view bytes);

// Strict decoders: nothing on the first malformed sequence.
std::optional<std::string> decode_gb18030_strict(std::string_view bytes);
std::optional<std::string> decode_shift_jis_strict(std::string_view bytes);

// Lossy decoders: each malformed sequence becomes U+FFFD. No byte-order mark
// is looked at; the caller sniffs one where it wants that.
std::string decode_gb18030_lossy(std::string_view bytes);
std::string decode_utf16_lossy(std::string_view bytes, bool big_endian);

}  // namespace native_doc
