// Query terms, their full-text quoting and the snippet window.
#include <gtest/gtest.h>

#include "db/documents.h"
#include "db/search/snippet.h"
#include "db/search/terms.h"

namespace {

using Terms = std::vector<std::string>;

// A quote of either kind opens a phrase even inside a word, and it runs to the next quote of the
// same kind or to the end. So "don't stop" gives "don" and "t stop".
TEST(SearchTerms, SplitAtWhiteSpaceAndQuotes) {
  struct Case {
    std::string query;
    Terms terms;
  } cases[] = {
      {"  ", {}},
      {"\"\"", {}},
      {"''", {}},
      {"合同 违约", {"合同", "违约"}},
      {"\"late fee\" abc", {"late fee", "abc"}},
      {"don't stop", {"don", "t stop"}},
      {"a\"b c\"d", {"a", "b c", "d"}},
      {"'say \"hi\" now' x", {"say \"hi\" now", "x"}},
      {"\"  spaced  \"", {"spaced"}},
      {"\u3000借款\u00a0合同\u2003", {"借款", "合同"}},
      {"\"unclosed phrase", {"unclosed phrase"}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::parse_query_terms(c.query), c.terms) << c.query;
}

// Long means three characters or more, not bytes: "合同" takes six bytes in UTF-8 and is still
// short.
TEST(SearchTerms, LengthInCharactersDecidesLongOrShort) {
  const Terms terms{"合同", "合同法", "ab", "abc", "a", "借款\"人"};
  EXPECT_EQ(db::long_terms(terms), (Terms{"合同法", "abc", "借款\"人"}));
  EXPECT_EQ(db::short_terms(terms), (Terms{"合同", "ab", "a"}));
  EXPECT_EQ(db::fts_match_query(db::long_terms(terms)), "\"合同法\" AND \"abc\" AND \"借款\"\"人\"");
}

TEST(SearchTerms, EscapeLikeDoublesBackslashFirst) {
  // The input is 50%_a\b. Doubling the backslash last would also double those just put before %
  // and _, making both wildcards again.
  EXPECT_EQ(db::escape_like("50%_a\\b"), "50\\%\\_a\\\\b");
}

std::string chars(std::size_t from, std::size_t n) {
  // Distinct ASCII letters by position, so a window shows where it starts.
  std::string out;
  // The letters stop at w, so "XYZ", "xyz" and "zz" occur only where a case puts them.
  for (std::size_t i = from; i < from + n; ++i) out += static_cast<char>('a' + i % 23);
  return out;
}

TEST(SearchSnippet, WindowAroundTheFirstMatch) {
  const std::string text300 = chars(0, 300);
  auto at = [&](std::size_t pos, const std::string& term) { return text300.substr(0, pos) + term + text300.substr(pos + term.size()); };
  struct Case {
    std::string name, text;
    Terms terms;
    std::string want;
  } cases[] = {
      {"short text whole", "  a\n\n b\tc  ", {}, "a b c"},
      {"exactly 180 whole", chars(0, 180), {"zz"}, chars(0, 180)},
      {"match at 100", at(100, "XYZ"), {"xyz"}, "…" + at(100, "XYZ").substr(40, 180) + "…"},
      {"match at 10", at(10, "XYZ"), {"nope", "XYZ"}, at(10, "XYZ").substr(0, 180) + "…"},
      {"no match", text300, {"QQQ"}, text300.substr(0, 180) + "…"},
      {"match near the end", at(290, "XYZ"), {"xyz"}, "…" + at(290, "XYZ").substr(230, 70)},
  };
  // The window starts 60 characters before the match but never below 0: a match at 100 gives 40,
  // one at 10 gives 0, and one at 290 gives 230 with 70 characters left.
  for (const auto& c : cases) EXPECT_EQ(db::make_snippet(c.text, c.terms, 180), c.want) << c.name;
}

TEST(SearchSnippet, LowerCasingThatLengthensTextStaysInRange) {
  // Each U+0130 lower-cases to two characters, so positions found in the
  // lower-cased text run past those of the collapsed text.
  std::string dotted, xs;
  for (int i = 0; i < 100; ++i) dotted += "\u0130", xs += "x";
  // "tail" is found at 200 after lower-casing, so the window starts at 140 of 204 characters and
  // holds the last 64.
  EXPECT_EQ(db::make_snippet(dotted + "tail" + xs, {"tail"}, 180), "…" + xs.substr(0, 64));
  // Found at 400, the start of 340 lies past all 204 characters and is held to the last one.
  EXPECT_EQ(db::make_snippet(dotted + dotted + "tail", {"tail"}, 180), "…l");
}

}  // namespace
