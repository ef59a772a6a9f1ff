// Chinese characters written in one form only, simplified or traditional,
// with their variants in the other form: a table made at build time from
// the Unicode Han database (make_chinese_forms.py).
#pragma once

#include <span>

namespace vision_ocr {

enum class ChineseForm { both, simplified, traditional };

// The one form `c` is written in; `both` for every character that either
// form uses, and for anything that is no such character.
ChineseForm chinese_form_of(char32_t c);

// The variants of a one-form character in the other form; empty for the rest.
std::span<const char32_t> other_form_variants(char32_t c);

}  // namespace vision_ocr
