// The target languages of page translation and how the prompt names them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace translate {

struct TargetLanguage {
  std::string code;         // "zh", "ja" or "en"
  std::string description;  // the target as the system prompt names it
};

// The requested language trimmed and lower-cased, with its description.
// Failure: "不支持的翻译目标语言: {normalised}（仅支持 zh / ja / en）".
std::expected<TargetLanguage, std::string> target_language_spec(std::string_view requested);

}  // namespace translate
