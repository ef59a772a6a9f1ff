/*
 * Turns a requested language into the code that keys the cache and the description placed in the
 * system prompt.
 */
#include "translate/language.h"

#include "db/page_translations.h"

namespace translate {

std::expected<TargetLanguage, std::string> target_language_spec(std::string_view requested) {
  // Normalising comes first, so " JA " matches "ja" and a refusal shows the normalised code.
  std::string code = db::normalize_translation_language(requested);
  if (code == "zh") return TargetLanguage{code, "简体中文（中国法律实务标准术语，准确规范、忠实严谨）"};
  if (code == "ja")
    return TargetLanguage{code, "日本語（日本の法律・裁判実務の標準用語を用い、正確かつ自然な敬体または書面体）"};
  if (code == "en")
    return TargetLanguage{code, "English (precise formal legal & commercial English, faithful and idiomatic)"};
  return std::unexpected("不支持的翻译目标语言: " + code + "（仅支持 zh / ja / en）");
}

}  // namespace translate
