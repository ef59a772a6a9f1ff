// The engine's redaction module and finders called directly: the one-pass
// redaction and its restore, fuzzy token forms, the number finders, and the
// file formats a restore writes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "redaction/redaction_fixture.h"

namespace {

using namespace redactiontest;

// Runs `code` with `rules` (core.redacting.redaction.Rule objects) defined and the
// JSON text `arg` in sys.argv[1]; parses the JSON it prints.
Json with_rules(const std::string& code, const Json& arg = Json::array()) {
  // The script is a fixed prelude with `code` appended, so `code` must start at column 0 and print
  // one JSON text and nothing else. The prelude uses sys without importing it, so run_python has
  // to supply it. 张三 is a prefix of 张三丰, and the rule for "Off, \"Ltd\"" is disabled; the tests
  // below depend on both.
  auto v = util::parse_json_strict(run_python(R"(
import json
from core.redacting.redaction import Rule, Restorer, Restored, redact
rules = [
    Rule("[人物_AB3C]", "张三", aliases=["老张"]),
    Rule("[人物_DE4F]", "张三丰"),
    Rule("[PERSON_GH5J]", "Ann", aliases=["Annie"]),
    Rule("[证件号_KL6M]", "110101199003074573"),
    Rule("[单位_NP7Q]", "Off, \"Ltd\"", enabled=False),
    Rule("[CASE_NO_RS8T]", "No. 7"),
]
arg = json.loads(sys.argv[1])
)" + code, {arg.dump()}));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns Json.
  EXPECT_TRUE(v) << v.error();
  // After a failed parse the caller gets a null Json, whose size is 0, so a size check in the test
  // stops it before it indexes the result.
  return v ? *v : Json();
}

// The longest term must win at each position: replacing 张三 first would turn 张三丰 into "[人物_AB3C]丰".
// A Latin term needs a boundary, so Ann is left alone in Annual, while an underscore or a Chinese
// character beside it counts as one. Bracketed text that is no rule's token, such as [附件1], passes
// through both directions unchanged.
TEST(RedactionModule, OnePassRedactionAndItsRestoreRoundTrip) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"张三与张三丰", "[人物_AB3C]与[人物_DE4F]"},
      {"张三丰张三", "[人物_DE4F][人物_AB3C]"},
      {"张三张三", "[人物_AB3C][人物_AB3C]"},
      {"张三见[附件1]，号110101199003074573张三", "[人物_AB3C]见[附件1]，号[证件号_KL6M][人物_AB3C]"},
      {"Ann met Annual Annals, Ann_x and Ann.", "[PERSON_GH5J] met Annual Annals, [PERSON_GH5J]_x and [PERSON_GH5J]."},
      {"原告Ann诉", "原告[PERSON_GH5J]诉"},
      {"Off, \"Ltd\" stays: its rule is off", "Off, \"Ltd\" stays: its rule is off"},
      {"", ""},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  Json got = with_rules(R"(
out = []
for t in arg:
    r = redact(rules, t)
    out.append([r, Restorer(rules).restore(r)])
print(json.dumps(out, ensure_ascii=False))
)", texts);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i][0], cases[i].redacted) << cases[i].text;
    // This equality holds because the cases spell each term exactly as its rule's original does.
    // An alias, or a term with invisible characters inside, would come back in the rule's spelling
    // instead.
    EXPECT_EQ(got[i][1], cases[i].text) << "round trip of " << cases[i].text;
  }
}

// Invisible characters (category Cf or Default_Ignorable_Code_Point, before
// and after NFKC) and combining marks inside a term are ignored in the text
// and in the rule's own text; what is replaced covers them. Only Cf was.
TEST(RedactionModule, InvisibleCharactersAndMarksInsideATermAreIgnoredOnBothSides) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"张\u034f三丰", "[人物_DE4F]"},
      {"张\ufe0f三丰", "[人物_DE4F]"},
      {"张\U000e0100三丰", "[人物_DE4F]"},
      {"张\u3164三丰、张\uffa0三丰、张\u115f三丰", "[人物_DE4F]、[人物_DE4F]、[人物_DE4F]"},
      {"张\u200b三\u20e3丰", "[人物_DE4F]"},
      {"A\u17b4nn met A\u0332nn\u0332.", "[PERSON_GH5J] met [PERSON_GH5J]."},
      {"An\u0332nual", "An\u0332nual"},
      {"号11010119900307\u034f4573，号１１０１０１１９９００３０７４５７３", "号[证件号_KL6M]，号[证件号_KL6M]"},
      {"李四与李\u2060四", "[人物_MN3P]与[人物_MN3P]"},
      {"Jose\u0301 and José", "[PERSON_QR4S] and [PERSON_QR4S]"},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  Json got = with_rules(R"(
rules += [Rule("[人物_MN3P]", "李\u034f四\u0301"), Rule("[PERSON_QR4S]", "José")]
print(json.dumps([redact(rules, t) for t in arg], ensure_ascii=False))
)", texts);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].redacted) << cases[i].text;
}

// Each case: a rule's text and the evidence, one an equivalent spelling of
// the other. Half-width voiced marks (U+FF9E/FF9F) and conjoining jamo were
// read one character at a time, so "ﾊﾞｲﾃﾞﾝ" read ハイテン and the jamo
// stayed jamo: none of these matched.
TEST(RedactionModule, TextUnicodeComposesMatchesEveryEquivalentSpellingOnBothSides) {
  // Compatibility forms have to be composed across characters, not mapped one by one: ﾊ and ﾞ
  // become ハ and U+3099, which compose to バ. A zero-width space between the two must not prevent
  // that. Matching then works on whole syllables, so 기 is not found in 김 although its jamo begin
  // it, while 김성 is found in 김성수 because Hangul terms need no word boundary.
  struct Case {
    std::string term, text, redacted;
  } cases[] = {
      {"バイデン", "会見でﾊﾞｲﾃﾞﾝ氏は", "会見で[T]氏は"},
      {"ﾊﾞｲﾃﾞﾝ", "会見でバイデン氏は", "会見で[T]氏は"},
      {"バイデン", "ハ\u3099イテ\u3099ン氏", "[T]氏"},
      {"ハ\u3099イテ\u3099ン", "ﾊﾞｲﾃﾞﾝ", "[T]"},
      {"バイデン", "ﾊ\u200bﾞｲﾃﾞﾝ", "[T]"},
      {"パスポート", "ﾊﾟｽﾎﾟｰﾄ番号", "[T]番号"},
      {"ﾊﾟｽﾎﾟｰﾄ", "パスポート", "[T]"},
      {"ヴァイオリン", "ｳﾞｧｲｵﾘﾝ", "[T]"},
      {"김성수", "\u1100\u1175\u11b7\u1109\u1165\u11bc\u1109\u116e 씨", "[T] 씨"},
      {"\u1100\u1175\u11b7\u1109\u1165\u11bc\u1109\u116e", "김성수 씨", "[T] 씨"},
      {"가나", "ㄱㅏㄴㅏ", "[T]"},
      {"가나", "\uffa1\uffc2\uffa4\uffc2", "[T]"},
      // Unvoiced and voiced kana are different words; a syllable is no part
      // of a longer one.
      {"バイデン", "ハイテン", "ハイテン"},
      {"김성", "김성수", "[T]수"},
      {"기", "김", "김"},
  };
  Json pairs = Json::array();
  // `pairs` is already an array, so the braces append one two-element array, which the script
  // unpacks as term and text.
  for (const auto& c : cases) pairs.push_back({c.term, c.text});
  Json got = with_rules(R"(
print(json.dumps([redact([Rule("[T]", term)], text) for term, text in arg], ensure_ascii=False))
)", pairs);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].redacted) << cases[i].term << " in " << cases[i].text;
  }
}

// Unicode's own normalisation tests: the five spellings of each line (as
// written, NFC, NFD, NFKC, NFKD) must give one view. A character NFKC may
// compose with the one before it must never start a run of its own.
TEST(RedactionModule, ViewIsOneForEveryEquivalentSpellingOfUnicodesNormalisationTests) {
  ASSERT_TRUE(fs::exists("/usr/share/unicode/NormalizationTest.txt.bz2")) << "unicode-data is not installed";
  // Each spelling is folded alone and again between x and y, with the two letters cut off
  // afterwards; all the results go into one set, which must have a single member. This catches a
  // view that changes with its neighbours. The second half collects the characters that can
  // compose with the one before them: canonical two-character decompositions which NFC really puts
  // back together, plus Hangul vowels and finals. U+AC01, for example, gives its vowel and its
  // final. joins_previous must accept each of them.
  auto v = util::parse_json_strict(run_python(R"(
import bz2, json, unicodedata
from core.basics import text_view
lines, differ = 0, []
with bz2.open("/usr/share/unicode/NormalizationTest.txt.bz2", "rt", encoding="utf-8") as f:
    for line in f:
        fields = line.split("#")[0].split(";")[:5]
        if len(fields) < 5:
            continue
        spellings = ["".join(chr(int(cp, 16)) for cp in field.split()) for field in fields]
        # Lines of characters newer than this Python's Unicode are not its to judge.
        if any(unicodedata.normalize("NFKC", s) != spellings[3] for s in spellings):
            continue
        lines += 1
        views = {text_view.fold(s) for s in spellings} | {text_view.fold("x" + s + "y")[1:-1] for s in spellings}
        if len(views) != 1 and len(differ) < 5:
            differ.append(line.split("#")[0].strip())
seconds = set()
for cp in range(0x110000):
    d = unicodedata.decomposition(chr(cp))
    if d and not d.startswith("<") and len(d.split()) == 2:
        first, second = (chr(int(x, 16)) for x in d.split())
        if unicodedata.normalize("NFC", first + second) == chr(cp):
            seconds.add(second)
# Hangul syllables compose by rule, not by table: their vowels and finals.
seconds |= {ch for cp in range(0xAC00, 0xD7A4) for ch in unicodedata.normalize("NFD", chr(cp))[1:]}
alone = sorted("%04X" % ord(ch) for ch in seconds if not text_view.joins_previous(ch))
print(json.dumps({"lines": lines, "differ": differ, "seconds": len(seconds), "alone": alone}))
)"));
  ASSERT_TRUE(v) << v.error();
  // The lower bounds here and on "seconds" keep the test from passing on nothing: an unreadable
  // format, or a filter that skips nearly all lines, would also leave "differ" empty.
  EXPECT_GT((*v)["lines"].get<int>(), 15000) << "the file was read";
  EXPECT_EQ((*v)["differ"], Json::array());
  // With no characters collected, "alone" would be empty whatever joins_previous answered.
  EXPECT_GT((*v)["seconds"].get<int>(), 100);
  EXPECT_EQ((*v)["alone"], Json::array());
}

// The build makes core/basics/ignorable_chars.py from Debian's unicode-data;
// it must hold exactly the file's Default_Ignorable_Code_Point entries, and
// the text view must ignore each of them.
TEST(RedactionModule, IgnorableTableIsUnicodesDefaultIgnorableCodePoints) {
  std::ifstream in("/usr/share/unicode/DerivedCoreProperties.txt");
  ASSERT_TRUE(in) << "unicode-data is not installed";
  std::string version;
  std::set<std::uint32_t> want;
  const std::regex header(R"(^# DerivedCoreProperties-([0-9.]+)\.txt)");
  // The second group is optional because the file lists both single code points and ranges written
  // first..last.
  const std::regex entry(R"(^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*Default_Ignorable_Code_Point\s*#)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The version is copied out of `m` at once, since the next search overwrites the match. Only
    // the first header found counts.
    if (version.empty() && std::regex_search(line, m, header)) version = m[1];
    if (!std::regex_search(line, m, entry)) continue;
    // Both ends are inclusive: 115F..1160 adds two code points, and an entry without a range adds
    // just its first.
    const auto first = std::stoul(m[1], nullptr, 16), last = m[2].matched ? std::stoul(m[2], nullptr, 16) : first;
    for (auto cp = first; cp <= last; ++cp) want.insert(static_cast<std::uint32_t>(cp));
  }
  // Guards against a pattern that matches nothing or only one kind of entry; comparing with an
  // incomplete set would blame the table instead.
  ASSERT_TRUE(want.contains(0x3164) && want.contains(0xE0100) && want.contains(0x034F));
  auto v = util::parse_json_strict(run_python(R"(
import json
from core.basics import ignorable_chars, text_view
held = [c for first, last in ignorable_chars.RANGES for c in range(first, last + 1)]
print(json.dumps({"version": ignorable_chars.UNICODE_VERSION, "held": held,
                  "not_ignored": [c for c in held if text_view.fold("a" + chr(c) + "b") != "ab"]}))
)"));
  ASSERT_TRUE(v) << v.error();
  // A table built from another release of the data fails here first, which tells a stale build
  // from a wrongly generated table.
  EXPECT_EQ((*v)["version"], version);
  const auto held = (*v)["held"].get<std::vector<std::uint32_t>>();
  EXPECT_EQ(std::set<std::uint32_t>(held.begin(), held.end()), want);
  // The set comparison hides repeats, so the list's length is compared too; overlapping ranges
  // would make it longer.
  EXPECT_EQ(held.size(), want.size()) << "each code point once";
  EXPECT_EQ((*v)["not_ignored"], Json::array());
}

// An alias goes out as its rule's token and comes back as the rule's original.
TEST(RedactionModule, AnAliasRestoresToItsRulesOriginal) {
  Json got = with_rules(R"(
r = redact(rules, "老张和Annie")
print(json.dumps([r, Restorer(rules).restore(r)], ensure_ascii=False))
)");
  EXPECT_EQ(got, Json({"[人物_AB3C]和[PERSON_GH5J]", "张三和Ann"}));
}

// Only the token exactly as issued counts as exact. Other brackets, spaces, letter case, full
// width or missing brackets count as fuzzy. Without brackets the token must stand clear of Latin
// letters, so xPERSON_GH5J and PERSON_GH5JK stay. A disabled rule still restores, because its
// token may be in text redacted earlier.
TEST(RedactionModule, FuzzyFormsRestoreOnlyWhenTheyNameOneToken) {
  struct Case {
    std::string text, restored;
    int exact, fuzzy;
    // Bracketed text shaped like a token but naming no rule, kept as written. Neither the bare
    // 人物_3333 nor the too short [人物_AB3] is reported.
    Json unresolved;
  } cases[] = {
      {"[人物_AB3C]", "张三", 1, 0, Json::array()},
      {"［人物_AB3C］【人物_DE4F】", "张三张三丰", 0, 2, Json::array()},
      {"[ 人 物 _ A B 3 C ]", "张三", 0, 1, Json::array()},
      {"[人物_ab3c] [person_gh5j] [ＰＥＲＳＯＮ＿ＧＨ５Ｊ]", "张三 Ann Ann", 0, 3, Json::array()},
      {"见人物_AB3C与PERSON_GH5J", "见张三与Ann", 0, 2, Json::array()},
      {"[case_no_rs8t]", "No. 7", 0, 1, Json::array()},
      {"[单位_NP7Q]", "Off, \"Ltd\"", 1, 0, Json::array()},
      {"xPERSON_GH5J PERSON_GH5JK", "xPERSON_GH5J PERSON_GH5JK", 0, 0, Json::array()},
      {"[人物_ZZZZ]、【人物_2222】、人物_3333", "[人物_ZZZZ]、【人物_2222】、人物_3333", 0, 0, {"[人物_ZZZZ]", "【人物_2222】"}},
      {"[附件1] [人物_AB3] [人物]", "[附件1] [人物_AB3] [人物]", 0, 0, Json::array()},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  // The results are read from the object passed as second argument, and a new one per text keeps
  // the counts apart.
  Json got = with_rules(R"(
out = []
for t in arg:
    o = Restored("")
    Restorer(rules).restore(t, o)
    out.append([o.text, o.exact, o.fuzzy, o.unresolved])
print(json.dumps(out, ensure_ascii=False))
)", texts);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], Json({cases[i].restored, cases[i].exact, cases[i].fuzzy, cases[i].unresolved})) << cases[i].text;
  }
  // Two tokens that differ only in their bracket forms name no single token.
  Json ambiguous = with_rules(R"(
two = [Rule("[人物_AB3C]", "甲"), Rule("［人物_AB3C］", "乙")]
o = Restored("")
Restorer(two).restore("[人物_AB3C]／［人物_AB3C］／【人物_AB3C】", o)
print(json.dumps([o.text, o.unresolved], ensure_ascii=False))
)");
  // Each of the first two forms is some rule's exact token and restores. 【人物_AB3C】 could mean
  // either, so it stays in the text and is reported rather than guessed.
  EXPECT_EQ(ambiguous, Json({"甲／乙／【人物_AB3C】", {"【人物_AB3C】"}}));
}

// Check digits separate the pairs of near-identical numbers. For 110101199003074573 the weighted
// sum of the first 17 digits is 218, which leaves 9 modulo 11 and calls for a final 3, so the
// number ending in 1 is rejected. The card ending in 128 has a Luhn sum of 80 and passes; ending
// in 127 it has 79 and fails. The 15-digit number after 账号 is expected although its Luhn sum is
// 67.
TEST(RedactionModule, FindersTellValidNumbersFromLookAlikes) {
  struct Case {
    std::string text;
    // In the order found, which the comparison checks as well.
    std::vector<std::pair<std::string, std::string>> found;  // category, text
  } cases[] = {
      {"身份证110101199003074573号", {{"id_number", "110101199003074573"}}},
      {"身份证110101199003074571号", {}},
      {"卡号6222 0212 3456 7890 128。", {{"bank_account", "6222 0212 3456 7890 128"}}},
      {"卡号6222021234567890127。", {}},
      {"电话13812345678，+86 139-0000-1111，010-12345678", {{"phone", "13812345678"}, {"phone", "+86 139-0000-1111"},
                                                          {"phone", "010-12345678"}}},
      {"号码213812345678不是手机", {}},
      {"（2023）京0105民初1234号", {{"case_number", "（2023）京0105民初1234号"}}},
      {"邮箱 zhang.san@example.com，微信号：zhang_san", {{"account_id", "zhang.san@example.com"},
                                                         {"account_id", "zhang_san"}}},
      {"原告北京某某科技有限公司诉被告上海某某银行", {{"org", "北京某某科技有限公司"}, {"org", "上海某某银行"}}},
      {"一审法院认为该公司无责", {}},
      // Full width and invisible characters inside: found on the text's view,
      // each finding the text as written.
      {"身份证11010119900307\u034f4573号", {{"id_number", "11010119900307\u034f4573"}}},
      {"身份证１１０１０１１９９００３０７４５７３号", {{"id_number", "１１０１０１１９９００３０７４５７３"}}},
      {"身份证１１０１０１１９９００３０７４５７１号", {}},
      {"电话１３８１２３４５６７８，138\u200b1234\u20605678", {{"phone", "１３８１２３４５６７８"},
                                                              {"phone", "138\u200b1234\u20605678"}}},
      {"卡号6222\u200b0212 3456 7890 128。", {{"bank_account", "6222\u200b0212 3456 7890 128"}}},
      {"邮箱 ｚｈａｎｇ＠ｅｘａｍｐｌｅ．ｃｏｍ，zh\u200bang.san@example.com",
       {{"account_id", "ｚｈａｎｇ＠ｅｘａｍｐｌｅ．ｃｏｍ"}, {"account_id", "zh\u200bang.san@example.com"}}},
      {"原告北京\u200b某某科技有限公司", {{"org", "北京\u200b某某科技有限公司"}}},
      // Numbers in groups, split by spaces of any width, hyphens, dashes or
      // full stops, found as written; amounts and dates are no such numbers.
      {"身份证110101 19900307 1233号", {{"id_number", "110101 19900307 1233"}}},
      {"110101-19900307-1233，１１０１０１\u3000１９９００３０７\u3000１２３３",
       {{"id_number", "110101-19900307-1233"}, {"id_number", "１１０１０１\u3000１９９００３０７\u3000１２３３"}}},
      {"110 101 1990 0307 1233、110101.19900307.1233",
       {{"id_number", "110 101 1990 0307 1233"}, {"id_number", "110101.19900307.1233"}}},
      {"身份证110101 19900307 1234号", {}},
      {"卡号6222\u20100212\u20103456\u20107890\u2010128", {{"bank_account", "6222\u20100212\u20103456\u20107890\u2010128"}}},
      {"电话138.1234.5678、138 \u2212 1234 \u2212 5678、0755 8888 6666",
       {{"phone", "138.1234.5678"}, {"phone", "138 \u2212 1234 \u2212 5678"}, {"phone", "0755 8888 6666"}}},
      {"账号：6222 0212 3456 789。", {{"bank_account", "6222 0212 3456 789"}}},
      {"金额100.00 200.00 300.00 400.00 500.00 600.00，日期2023.01.05、2023-01-05", {}},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  // find_sensitive needs no rules, so the script is run directly. The start and end offsets are
  // dropped; only category and text are compared.
  auto v = util::parse_json_strict(run_python(R"(
import json
from core.redacting.sensitive_finders import find_sensitive
print(json.dumps([[[c, t] for _s, _e, c, t in find_sensitive(x)] for x in json.loads(sys.argv[1])], ensure_ascii=False))
)", {texts.dump()}));
  ASSERT_TRUE(v) << v.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json want = Json::array();
    for (const auto& [category, text] : cases[i].found) want.push_back(Json::array({category, text}));
    EXPECT_EQ((*v)[i], want) << cases[i].text;
  }
}

// A rule's number of 7 or more digits matches however the evidence groups
// it, and the other way round; what is replaced covers the separators. A
// shorter number (an amount, a date, a year) matches only as written.
TEST(RedactionModule, LongNumbersMatchAcrossTheSeparatorsBetweenTheirGroups) {
  // The digits must match as a whole number: 2110101199003071233 contains the [ID] number after
  // its leading 2 and is still kept. 2023.01 has six digits, below the limit, so "2023 01" does
  // not match it, and 1233 does not match "12 33".
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"号110101 19900307 1233。", "号[ID]。"},
      {"110101-19900307-1233", "[ID]"},
      {"１１０１０１\u3000１９９００３０７\u3000１２３３", "[ID]"},
      {"110101\u00a019900307\u00a01233", "[ID]"},
      {"110101\u201019900307\u20131233、110101\u221219900307\uff0d1233", "[ID]、[ID]"},
      {"110101\uff0e19900307\uff0e1233", "[ID]"},
      {"1101 0119 9003 0712 33", "[ID]"},
      {"13812345678、138-1234-5678、138 - 1234 - 5678", "[TEL]、[TEL]、[TEL]"},
      {"6222021234567890128", "[CARD]"},
      {"2110101199003071233", "2110101199003071233"},
      {"12 33、12-33、1233", "12 33、12-33、[NUM]"},
      {"2023 01、2023.01", "2023 01、[AMT]"},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  // [TEL] and [CARD] are grouped in the rules themselves, so the ungrouped numbers in the evidence
  // test the reverse direction.
  Json got = with_rules(R"(
numbers = [Rule("[ID]", "110101199003071233"), Rule("[TEL]", "138 1234 5678"),
           Rule("[CARD]", "6222-0212-3456-7890-128"), Rule("[NUM]", "1233"), Rule("[AMT]", "2023.01")]
print(json.dumps([redact(numbers, t) for t in arg], ensure_ascii=False))
)", texts);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].redacted) << cases[i].text;
}

TEST(RedactionModule, RestoredFilesKeepTheirFormat) {
  testsupport::TempDir dir;
  // The PY delimiter is needed because the INSERT statement contains a parenthesis followed by a
  // quote, which would end a plain raw string. The first token in the document is split over three
  // runs, as word processors often do, so it can only be found on the paragraph's joined text. The
  // CSV is written with newline="" and read back as bytes, so no newline translation can hide a
  // changed line ending.
  Json got = with_rules(R"PY(
import csv, docx, io, os
from core.redacting.redaction_restore import restore_file
folder = arg[0]
def path(name): return os.path.join(folder, name)

with open(path("a.csv"), "w", encoding="utf-8", newline="") as f:
    f.write("name,note\r\n[单位_NP7Q],\"见 [人物_AB3C]\"\r\nplain,row")
with open(path("a.json"), "w", encoding="utf-8") as f:
    f.write('{"party": "[单位_NP7Q]", "n": 1}\n')
d = docx.Document()
p = d.add_paragraph()
for piece in ("原告[人", "物_AB", "3C]", "诉", "[人物_DE4F]"):
    p.add_run(piece).bold = piece == "诉"
d.sections[0].header.paragraphs[0].text = "页眉 [人物_AB3C]"
d.add_table(rows=1, cols=1).cell(0, 0).text = "表中[PERSON_GH5J]"
d.save(path("a.docx"))

import sqlite3
conn = sqlite3.connect(path("v.db"))
conn.executescript(open(os.path.join(sys.path[0], "core", "schema.sql"), encoding="utf-8").read())
conn.execute("INSERT INTO cases (id, name) VALUES ('c1', 'Case')")
out = {}
for name in ("a.csv", "a.json", "a.docx"):
    rec = restore_file(conn, "c1", Restorer(rules), path(name), path("out_" + name), folder, path("v.db"))
    out[name] = [rec["format"], rec["exact_replacements"], rec["fuzzy_replacements"]]
with open(path("out_a.csv"), "rb") as f:
    out["csv"] = f.read().decode("utf-8")
with open(path("out_a.json"), encoding="utf-8") as f:
    out["json"] = json.load(f)
r = docx.Document(path("out_a.docx"))
par = r.paragraphs[0]
out["docx"] = [par.text, [run.text for run in par.runs], [run.bold for run in par.runs],
               r.sections[0].header.paragraphs[0].text, r.tables[0].cell(0, 0).text]
print(json.dumps(out, ensure_ascii=False))
)PY", {dir.path().string()});
  EXPECT_EQ(got["a.csv"], Json({"csv", 2, 0}));
  // The original holds a comma and quotes, so its field is now quoted with the inner quotes
  // doubled; written in raw, it would split the row. The second field loses quotes it does not
  // need. CRLF and the missing final line break are kept.
  EXPECT_EQ(got["csv"], "name,note\r\n\"Off, \"\"Ltd\"\"\",见 张三\r\nplain,row");
  EXPECT_EQ(got["a.json"], Json({"json", 1, 0}));
  // Parsing succeeds only if the quotes in the original were escaped on the way in.
  EXPECT_EQ(got["json"], Json({{"party", "Off, \"Ltd\""}, {"n", 1}}));
  // Two in the paragraph, one in the page header and one in the table cell.
  EXPECT_EQ(got["a.docx"], Json({"docx", 4, 0}));
  EXPECT_EQ(got["docx"][0], "原告张三诉张三丰");
  // The runs that held the rest of the token are emptied, not removed, so the later runs keep
  // their positions.
  EXPECT_EQ(got["docx"][1], Json({"原告张三", "", "", "诉", "张三丰"})) << "the token's first run takes the original";
  EXPECT_EQ(got["docx"][2], Json({false, false, false, true, false})) << "each run keeps its format";
  EXPECT_EQ(got["docx"][3], "页眉 张三");
  EXPECT_EQ(got["docx"][4], "表中Ann");
}

}  // namespace
