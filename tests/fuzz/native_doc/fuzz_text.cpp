// Fuzz bytes through the text decoders: every output must be valid UTF-8.
#include <string_view>

#include "native_doc/text_decode.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = native_doc::decode_text_bytes(in);
  if (!util::is_valid_utf8(d.text)) __builtin_trap();
  if (auto gb = native_doc::decode_gb18030_strict(in); gb && !util::is_valid_utf8(*gb)) __builtin_trap();
  if (!util::is_valid_utf8(native_doc::decode_gb18030_lossy(in))) __builtin_trap();
  return 0;
}
