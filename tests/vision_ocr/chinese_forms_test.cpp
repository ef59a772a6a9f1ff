// The table of one-form Chinese characters against the Unicode Han database
// it was made from at build time.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/ocr_pages.h"
#include "util/text.h"
#include "vision-ocr/chinese_forms.h"

namespace {

using vision_ocr::ChineseForm;
using vision_ocr::chinese_form_of;

// The database file's data lines as (character, field, value), read
// through Python's bz2 module as the file is compressed.
std::vector<std::tuple<char32_t, std::string, std::string>> database_rows(const std::string& path) {
  const auto run = testsupport::run_program(
      "/usr/bin/python3", {"-c",
                           "import bz2, sys\n"
                           "p = sys.argv[1]\n"
                           "sys.stdout.write((bz2.open if p.endswith('.bz2') else open)(p, 'rt', encoding='utf-8').read())",
                           path});
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<std::tuple<char32_t, std::string, std::string>> rows;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    rows.emplace_back(static_cast<char32_t>(std::stoul(line.substr(2, tab1 - 2), nullptr, 16)),
                      line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1));
  }
  return rows;
}

// "U+570B U+5700<kMatthews" as code points.
std::vector<char32_t> code_points(const std::string& value) {
  std::vector<char32_t> out;
  std::istringstream in(value);
  for (std::string v; in >> v;) out.push_back(static_cast<char32_t>(std::stoul(v.substr(2, v.find('<') - 2), nullptr, 16)));
  return out;
}

std::u32string u32(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += util::next_scalar(text, pos);
  return out;
}

TEST(OcrChineseForms, TableHoldsTheOneFormCharactersOfTheHanDatabase) {
  std::map<char32_t, std::vector<char32_t>> traditional, simplified;
  for (const auto& [c, field, value] : database_rows(TS_UNIHAN_VARIANTS)) {
    if (field == "kTraditionalVariant") traditional[c] = code_points(value);
    if (field == "kSimplifiedVariant") simplified[c] = code_points(value);
  }
  std::set<char32_t> big5, gb2312;
  for (const auto& [c, field, value] : database_rows(TS_UNIHAN_MAPPINGS)) {
    if (field == "kBigFive") big5.insert(c);
    if (field == "kGB0") gb2312.insert(c);
  }
  ASSERT_GT(traditional.size(), 2000u);
  ASSERT_GT(big5.size(), 10000u);

  // A character is of one form when it has variants in the other form and
  // is not one of them, or is missing from the other form's character set.
  auto one_form = [](const auto& variants, const std::set<char32_t>& own_set) {
    std::map<char32_t, std::vector<char32_t>> out;
    for (const auto& [c, listed] : variants) {
      std::vector<char32_t> others;
      for (const char32_t v : listed)
        if (v != c) others.push_back(v);
      if (!others.empty() && (others.size() == listed.size() || !own_set.contains(c))) out[c] = others;
    }
    return out;
  };
  const auto simplified_only = one_form(traditional, big5);
  const auto traditional_only = one_form(simplified, gb2312);
  std::size_t checked = 0;
  for (const auto* table : {&simplified_only, &traditional_only}) {
    const bool is_simplified = table == &simplified_only;
    const auto& other = is_simplified ? traditional_only : simplified_only;
    for (const auto& [c, variants] : *table) {
      const ChineseForm expected = other.contains(c) ? ChineseForm::both
                                   : is_simplified   ? ChineseForm::simplified
                                                     : ChineseForm::traditional;
      ASSERT_EQ(chinese_form_of(c), expected) << std::hex << static_cast<unsigned>(c);
      if (expected == ChineseForm::both) continue;
      const auto read = vision_ocr::other_form_variants(c);
      EXPECT_EQ(std::vector<char32_t>(read.begin(), read.end()), variants) << std::hex << static_cast<unsigned>(c);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000u);
  for (const auto* variants : {&traditional, &simplified}) {
    for (const auto& [c, listed] : *variants) {
      if (!simplified_only.contains(c) && !traditional_only.contains(c)) {
        EXPECT_EQ(chinese_form_of(c), ChineseForm::both) << std::hex << static_cast<unsigned>(c);
      }
    }
  }

  // Characters that traditional text uses as well (后 for 後, 了 for 瞭)
  // are of both forms, as are those without variants; 职 and 会 are
  // simplified though the database lists each as its own traditional
  // variant: traditional text has them not.
  struct Case { const char* characters; ChineseForm form; };
  const Case cases[] = {
      {"国条组织华职会个权着", ChineseForm::simplified},
      {"國條組織華職會個權後於", ChineseForm::traditional},
      {"后了干台里面范据著于人民法院", ChineseForm::both},
      {"あア한A1，", ChineseForm::both},
  };
  for (const auto& k : cases)
    for (const char32_t c : u32(k.characters)) EXPECT_EQ(chinese_form_of(c), k.form) << std::hex << static_cast<unsigned>(c);
  const auto guo = vision_ocr::other_form_variants(U'国');
  EXPECT_EQ(std::u32string(guo.begin(), guo.end()), U"國");
  EXPECT_TRUE(vision_ocr::other_form_variants(U'人').empty());
}

}  // namespace
