/*
 * Looks a character up in a generated table to tell which single Chinese form it is written in and
 * to list its variants in the other form.
 */
#include "chinese_forms.h"

#include <algorithm>

namespace vision_ocr {

namespace {

constexpr bool kSimplified = true, kTraditional = false;

struct OneForm {
  char32_t c;
  bool simplified;
  unsigned first, count;  // its variants in kVariants
};

#include "chinese_forms_table.inc"

const OneForm* find(char32_t c) {
  const auto* end = std::end(kOneForm);
  // The binary search needs kOneForm sorted by ascending c; otherwise listed characters would be
  // missed and pass as both.
  const auto* at = std::lower_bound(std::begin(kOneForm), end, c, [](const OneForm& e, char32_t v) { return e.c < v; });
  return at != end && at->c == c ? at : nullptr;
}

}  // namespace

ChineseForm chinese_form_of(char32_t c) {
  const OneForm* e = find(c);
  if (!e) return ChineseForm::both;
  return e->simplified ? ChineseForm::simplified : ChineseForm::traditional;
}

std::span<const char32_t> other_form_variants(char32_t c) {
  const OneForm* e = find(c);
  if (!e) return {};
  return std::span<const char32_t>(kVariants).subspan(e->first, e->count);
}

}  // namespace vision_ocr
