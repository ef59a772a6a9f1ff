/*
 * Turns bytes of unknown encoding into UTF-8 text and a label. Byte-order marks are checked before
 * strict UTF-8, and only then do both strict legacy decoders run over the whole input. If just one
 * accepts it, that one wins; if both do, kana in the Shift_JIS result decide; if neither does, a
 * lossy decode still returns text.
 */
#include "native_doc/text_decode.h"

#include "util/text.h"

namespace native_doc {

namespace {

constexpr std::size_t kKanaSampleChars = 4000;

bool starts_with(std::string_view b, std::string_view mark) { return b.substr(0, mark.size()) == mark; }

// Decoding that lets a byte-order mark at the start choose UTF-8 or UTF-16;
// without one, `fallback` decodes the bytes.
template <class Fallback>
std::string decode_sniffing_bom(std::string_view b, Fallback fallback) {
  if (starts_with(b, "\xEF\xBB\xBF")) return util::from_utf8_lossy(b.substr(3));
  if (starts_with(b, "\xFF\xFE")) return decode_utf16_lossy(b.substr(2), false);
  if (starts_with(b, "\xFE\xFF")) return decode_utf16_lossy(b.substr(2), true);
  return fallback(b);
}

// More than two hiragana or katakana among the first 4,000 characters.
bool looks_japanese(const std::string& text) {
  std::size_t pos = 0, kana = 0;
  for (std::size_t n = 0; n < kKanaSampleChars && pos < text.size(); ++n) {
    char32_t c = util::next_scalar(text, pos);
    // Returns at the third kana. Half-width katakana lie outside this range and do not count.
    if (c >= 0x3040 && c <= 0x30FF && ++kana > 2) return true;
  }
  return false;
}

}  // namespace

DecodedText decode_text_bytes(std::string_view bytes) {
  if (bytes.empty()) return {"", "UTF-8"};
  // Invalid UTF-8 after the mark is not accepted here and goes on to the legacy decoders.
  if (starts_with(bytes, "\xEF\xBB\xBF") && util::is_valid_utf8(bytes.substr(3)))
    return {std::string(bytes.substr(3)), "UTF-8-BOM"};
  if (starts_with(bytes, "\xFF\xFE"))
    return {decode_sniffing_bom(bytes.substr(2), [](auto b) { return decode_utf16_lossy(b, false); }),
            "UTF-16LE"};
  if (starts_with(bytes, "\xFE\xFF"))
    return {decode_sniffing_bom(bytes.substr(2), [](auto b) { return decode_utf16_lossy(b, true); }),
            "UTF-16BE"};
  // Comes before the legacy decoders because multi-byte UTF-8 can also be well-formed GB18030.
  if (util::is_valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  auto gb = decode_gb18030_strict(bytes);
  auto sjis = decode_shift_jis_strict(bytes);
  if (!gb && !sjis)
    return {decode_sniffing_bom(bytes, [](auto b) { return decode_gb18030_lossy(b); }), "GB18030 (容错)"};
  if (!gb) return {std::move(*sjis), "Shift_JIS"};
  if (!sjis) return {std::move(*gb), "GB18030"};
  if (looks_japanese(*sjis)) return {std::move(*sjis), "Shift_JIS"};
  return {std::move(*gb), "GB18030"};
}

}  // namespace native_doc
