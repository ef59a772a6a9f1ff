// Automatic language detection on scripted readings: the page's script from
// its sample, the Latin language from common words and letters, and the
// second readings of single lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "vision-ocr/language_choice.h"
#include "vision-ocr/text_measures.h"

namespace {

using vision_ocr::LineRead;
using vision_ocr::PixelBox;
using vision_ocr::Reading;
using vision_ocr::WordRead;
using V = std::vector<std::string>;

// A line of words read with their own confidences, boxes side by side.
LineRead words_line(const std::vector<std::pair<std::string, double>>& words, double confidence = -1) {
  LineRead line;
  double sum = 0;
  int x = 0;
  for (const auto& [text, conf] : words) {
    line.text += (line.text.empty() ? "" : " ") + text;
    // Widths go by bytes, not characters: "Sad" covers 0 to 90 and the next word starts at 105,
    // while "Łodzi" with its six bytes is 180 wide. The glyph list stays empty; glyph_line fills
    // it where a test needs it.
    line.words.push_back({text, conf, PixelBox{x, 0, x + 30 * static_cast<int>(text.size()), 30}, {}});
    x += 30 * static_cast<int>(text.size()) + 15;
    sum += conf;
  }
  // A negative argument asks for the mean of the words, so 0.6, 0.97, 0.5 and 0.96 give 0.7575. A
  // line without words gets 0 instead of a division by zero.
  line.confidence = confidence >= 0 ? confidence : (words.empty() ? 0 : sum / static_cast<double>(words.size()));
  // The right edge includes the gap after the last word. A line without words still gets a box one
  // pixel wide.
  line.box = {0, 0, std::max(x, 1), 30};
  return line;
}

// A line whose words all share its confidence.
LineRead line(const std::string& text, double confidence) {
  std::vector<std::pair<std::string, double>> words;
  // Words split at white space only, so a Chinese phrase becomes a single word; glyph_line relies
  // on that.
  std::istringstream in(text);
  for (std::string w; in >> w;) words.emplace_back(w, confidence);
  return words_line(words, confidence);
}

// Answers from tables; records every reading asked for.
class FakePage : public vision_ocr::PageTexts {
 public:
  std::map<std::string, Reading> samples, pages;
  std::map<std::string, std::vector<WordRead>> word_readings;      // by language, in the doubtful words' order
  std::map<std::pair<std::string, int>, LineRead> again;  // by language and the line's top
  V asked;

  const Reading& sample(const std::string& language) override {
    asked.push_back("sample " + language);
    // A language that was not scripted gets an empty reading, inserted here. References handed out
    // earlier stay valid, as a std::map does not move its elements when it grows.
    return samples[language];
  }
  std::vector<WordRead> words(const std::vector<PixelBox>& boxes, const std::string& language) override {
    asked.push_back("words " + language);
    auto out = word_readings[language];
    // Gives one answer for each box asked for: a short or absent script is filled up with default
    // words, a long one is cut. Answers are matched to boxes by position alone, and the boxes
    // themselves are not looked at.
    out.resize(boxes.size());
    return out;
  }
  const Reading& page(const std::string& language) override {
    asked.push_back("page " + language);
    return pages[language];
  }
  LineRead line(const LineRead& l, const std::string& language) override {
    asked.push_back("line " + language);
    // Lines are told apart by their top only, so a test that scripts several second readings must
    // give its lines different tops; the helpers put every line at 0.
    auto found = again.find({language, l.box.top});
    return found == again.end() ? LineRead{} : found->second;
  }
  // The languages asked for in readings of one kind, in order; each
  // sample or page once (the tool remembers them).
  V asked_for(const std::string& kind) const {
    // Second readings of lines and words keep their repeats, so two lines read again in zh-Hant
    // show up as two entries. The order is that of the calls, and the tests compare it too.
    V out;
    for (const auto& a : asked)
      if (a.starts_with(kind + " ") && (kind == "line" || kind == "words" ||
                                        std::find(out.begin(), out.end(), a.substr(kind.size() + 1)) == out.end()))
        out.push_back(a.substr(kind.size() + 1));
    return out;
  }
};

const V kChineseFirst = {"zh-Hans", "zh-Hant", "ja-JP", "ko-KR", "en-US", "de-DE", "fr-FR", "es-ES", "it-IT",
                         "pt-BR",   "nl-NL",   "pl-PL", "sv-SE", "da-DK", "no-NO", "cs-CZ", "ro-RO"};
const V kEuropean = {"de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR", "nl-NL", "pl-PL",
                     "sv-SE", "da-DK", "no-NO", "cs-CZ", "ro-RO", "en-US"};

// A line read as one word whose characters were each read with `glyphs`.
LineRead glyph_line(const std::string& text, double confidence, double glyphs) {
  // The text must be free of spaces: all glyphs go to the first word, and a space would become a
  // glyph of its own.
  LineRead l = line(text, confidence);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Called only to move `pos` past one character; the glyph then takes the bytes in between,
    // three for "第".
    vision_ocr::next_scalar(text, pos);
    l.words[0].glyphs.push_back({text.substr(start, pos - start), glyphs});
  }
  return l;
}

std::vector<WordRead> read_as(const std::vector<std::pair<std::string, double>>& words) {
  std::vector<WordRead> out;
  for (const auto& [text, conf] : words) out.push_back({text, conf, {}, {}});
  return out;
}

TEST(OcrLanguageChoice, LettersPointToTheirLanguages) {
  struct Case { const char* text; V languages; };
  // The languages of a text are gathered over its letters, not narrowed down by them: "Příliš"
  // keeps es-ES and pt-BR for its í although ř points to Czech alone. The lists are compared in
  // order, which here is the order of kEuropean. Text without any telling letter gives an empty
  // list.
  const Case cases[] = {
      {"Łodzi", {"pl-PL"}},
      {"Příliš", {"es-ES", "pt-BR", "cs-CZ"}},  // í is shared, ř is Czech alone
      {"řeka", {"cs-CZ"}},
      {"Straße", {"de-DE"}},
      {"köpet", {"de-DE", "sv-SE"}},
      {"på", {"sv-SE", "da-DK", "no-NO"}},
      {"København", {"da-DK", "no-NO"}},
      {"señor", {"es-ES"}},
      {"não", {"pt-BR"}},
      {"così", {"it-IT"}},
      {"ĳs", {"nl-NL"}},
      {"și", {"ro-RO"}},
      {"reçoit", {"fr-FR"}},
      {"Invoice 2024-03-15", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vision_ocr::european_languages_of_letters(c.text), c.languages) << c.text;
}

TEST(OcrLanguageChoice, LatinPagesAreReadInTheLanguageTheirWordsAndLettersPointTo) {
  struct Case {
    const char* what;
    LineRead sample;
    std::map<std::string, std::vector<WordRead>> readings;
    std::string chosen;
    V words_read;  // languages the doubtful words were read in, in order
  };
  // Where no common word helps, the expected readings start with de-DE, fr-FR, pl-PL, no-NO and
  // cs-CZ. Czech ends there, its three words having come back at 0.95. "Xyzzy" goes on to ro-RO
  // and then falls back to English, while the Italian case adds es-ES, it-IT and pt-BR, where 0.95
  // for both words beats the French 0.9 and 0.85. The Polish answers stand in the reverse of the
  // line's order: "Łodzi" for the word read at 0.5 comes before "Sąd" for the one at 0.6.
  const Case cases[] = {
      {"plain English needs no other reading",
       line("the seller shall deliver the goods to the buyer", 0.97), {}, "en-US", {}},
      {"Polish common words, then its letters",
       words_line({{"Sad", 0.6}, {"nie", 0.97}, {"todzi", 0.5}, {"sie", 0.96}}),
       {{"pl-PL", read_as({{"Łodzi", 0.95}, {"Sąd", 0.95}})}}, "pl-PL", {"pl-PL"}},
      {"common words named clearly need no other reading",
       words_line({{"Der", 0.97}, {"Kaufer", 0.6}, {"kann", 0.97}, {"die", 0.97}, {"Sache", 0.97}, {"und", 0.97}}),
       {}, "de-DE", {}},
      {"Swedish common words named clearly still leave the Nordic languages to their letters",
       words_line({{"och", 0.97}, {"att", 0.97}, {"ar", 0.97}, {"av", 0.97}, {"kopet", 0.6}}),
       {{"sv-SE", read_as({{"köpet", 0.95}})}}, "sv-SE", {"sv-SE", "da-DK", "no-NO"}},
      {"Czech by its letters alone",
       words_line({{"Prilis", 0.4}, {"zlutoucky", 0.5}, {"kun", 0.6}}),
       {{"cs-CZ", read_as({{"Příliš", 0.95}, {"žluťoučký", 0.95}, {"kůň", 0.95}})}}, "cs-CZ",
       {"de-DE", "fr-FR", "pl-PL", "no-NO", "cs-CZ"}},
      {"Italian by its letters once French leads",
       words_line({{"citta", 0.6}, {"cosi", 0.6}}),
       {{"fr-FR", read_as({{"città", 0.9}, {"cosi", 0.85}})}, {"it-IT", read_as({{"città", 0.95}, {"così", 0.95}})}},
       "it-IT", {"de-DE", "fr-FR", "pl-PL", "no-NO", "cs-CZ", "ro-RO", "es-ES", "it-IT", "pt-BR"}},
      {"Danish or Norwegian by the better reading",
       words_line({{"og", 0.97}, {"at", 0.97}, {"det", 0.97}, {"er", 0.97}, {"kobet", 0.6}}),
       {{"da-DK", read_as({{"købet", 0.9}})}, {"no-NO", read_as({{"købet", 0.95}})}, {"sv-SE", read_as({{"kobet", 0.8}})}},
       "no-NO", {"da-DK", "sv-SE", "no-NO"}},
      {"letters that point nowhere leave English",
       words_line({{"Xyzzy", 0.5}}), {{"de-DE", read_as({{"Xyzzy", 0.6}})}}, "en-US",
       {"de-DE", "fr-FR", "pl-PL", "no-NO", "cs-CZ", "ro-RO"}},
  };
  for (const auto& c : cases) {
    // Each case needs a new page, as the log of readings would otherwise carry over from the case
    // before.
    FakePage page;
    page.samples["en-US"] = {c.sample};
    page.word_readings = c.readings;
    EXPECT_EQ(vision_ocr::choose_latin_language(page, kEuropean), c.chosen) << c.what;
    EXPECT_EQ(page.asked_for("words"), c.words_read) << c.what;
  }
}

TEST(OcrLanguageChoice, ThePageIsReadInTheScriptItsSampleShows) {
  struct Case {
    const char* what;
    std::map<std::string, Reading> samples;
    std::string primary;
    V samples_read;
  };
  // The samples read show the path taken. Latin prose stops after en-US. Chinese read at 0.93 goes
  // straight on to zh-Hant, but at 0.82 or less it is first held against ja-JP and ko-KR. The
  // zh-Hant sample is asked for only in the cases that end in one of the Chinese forms.
  const Case cases[] = {
      {"Latin prose asks no CJK reading", {{"en-US", {line("the seller shall deliver the goods", 0.97)}}}, "en-US",
       {"en-US"}},
      {"Chinese read surely ends the contest",
       {{"en-US", {line("FF ABTS BEAS BAILS", 0.2)}}, {"zh-Hans", {line("电子邮件等方式能够有形地表现所载内容", 0.93)}}},
       "zh-Hans", {"en-US", "zh-Hans", "zh-Hant"}},
      {"Japanese shows kana",
       {{"en-US", {line("POR TTCR AABOB", 0.2)}}, {"zh-Hans", {line("第五百二十七条申这者意思表示", 0.6)}},
        {"ja-JP", {line("第五百二十七条申込者の意思表示又は取引上の慣習により", 0.75)}}},
       "ja-JP", {"en-US", "zh-Hans", "ja-JP", "ko-KR"}},
      {"a Japanese reading without kana is Chinese",
       {{"en-US", {line("FF ABTS", 0.2)}}, {"zh-Hans", {line("合同是民事主体之间设立的协议", 0.8)}},
        {"ja-JP", {line("合同是民事主体之間設立的協議", 0.84)}}},
       "zh-Hans", {"en-US", "zh-Hans", "ja-JP", "ko-KR", "zh-Hant"}},
      {"Korean shows Hangul",
       {{"en-US", {line("A442 HSASE SAS", 0.4)}}, {"zh-Hans", {line("对4至吕吉晶汉", 0.04)}},
        {"ja-JP", {line("唱4全呈慎品", 0.1)}}, {"ko-KR", {line("대한민국은 통일을 지향하며", 0.91)}}},
       "ko-KR", {"en-US", "zh-Hans", "ja-JP", "ko-KR"}},
      {"a traditional page's characters read better in traditional",
       {{"en-US", {line("FF", 0.1)}}, {"zh-Hans", {line("契约是当事人之间设立的协议", 0.7)}},
        {"zh-Hant", {line("契約是當事人之間設立的協議", 0.86)}}},
       "zh-Hant", {"en-US", "zh-Hans", "ja-JP", "ko-KR", "zh-Hant"}},
      // A degraded simplified page went wholly traditional ("条" read "祭").
      {"a simplified page whose sample traditional reads a little better stays simplified",
       {{"en-US", {line("FF", 0.1)}}, {"zh-Hans", {line("依法成立的合同受法律保护", 0.82)}},
        {"zh-Hant", {line("依法成立的合同受法律保護", 0.88)}}},
       "zh-Hans", {"en-US", "zh-Hans", "ja-JP", "ko-KR", "zh-Hant"}},
      // A crop of a simplified title, read surely in both forms, came out
      // wholly traditional.
      {"a simplified title that traditional reads better overall stays simplified",
       {{"en-US", {line("FF", 0.1)}}, {"zh-Hans", {glyph_line("人民共和国人民法院组织法", 0.8, 0.99)}},
        {"zh-Hant", {glyph_line("人民共和國人民法院組織法", 0.95, 0.99)}}},
       "zh-Hans", {"en-US", "zh-Hans", "ja-JP", "ko-KR", "zh-Hant"}},
  };
  for (const auto& c : cases) {
    FakePage page;
    page.samples = c.samples;
    // No page readings are scripted, so the page comes back empty and there are no lines to read
    // again; only the log is checked.
    vision_ocr::read_in_detected_languages(page, kChineseFirst);
    // Repeats are dropped from this list, so it proves that the page was read in no other
    // language, not that it was asked for just once.
    EXPECT_EQ(page.asked_for("page"), V{c.primary}) << c.what;
    EXPECT_EQ(page.asked_for("sample"), c.samples_read) << c.what;
  }
}

TEST(OcrLanguageChoice, LinesGetASecondReadingKeptWhereItReadsBetterOrShowsTheOtherForm) {
  FakePage page;
  page.samples["en-US"] = {line("FF ABTS", 0.2)};
  // Only the simplified sample has text; the zh-Hant one comes back empty, which leaves zh-Hans as
  // the page's language.
  page.samples["zh-Hans"] = {line("当事人订立合同可以采用书面形式", 0.95)};
  LineRead turned = line("证据目录", 0.3);
  turned.turn = 90;
  Reading lines_read = {line("Invoice 2024-03-15", 0.6), line("(四)质量;", 0.67),
                        line("第二休中华民国之主权属於国民全体", 0.85), line("당사자", 0.2), turned,
                        line("人民法院依法审判", 0.9)};
  // Spreads the lines over the tops 0, 40, 80 and so on, the keys of the second readings below.
  // This has to come before the next step, which copies the lines into the page.
  for (int i = 0; i < static_cast<int>(lines_read.size()); ++i) lines_read[i].box.top = 40 * i;
  page.pages["zh-Hans"] = lines_read;
  page.again[{"en-US", 0}] = line("Invoice 2024-03-15", 0.93);
  page.again[{"zh-Hant", 40}] = line("(四)質量;", 0.68);  // one character's weight is not enough
  page.again[{"zh-Hant", 80}] = line("第二條中華民國之主權屬於國民全體", 0.9);
  page.again[{"ja-JP", 120}] = line("当事者", 0.3);
  // Both scripts answer for the line read at 0.2, and the Korean reading at 0.9 wins over the
  // Japanese one at 0.3.
  page.again[{"ko-KR", 120}] = line("당사자는", 0.9);
  auto lines = vision_ocr::read_in_detected_languages(page, kChineseFirst);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "Invoice 2024-03-15");
  EXPECT_DOUBLE_EQ(lines[0].confidence, 0.93);
  EXPECT_EQ(lines[1].text, "(四)质量;");
  EXPECT_EQ(lines[2].text, "第二條中華民國之主權屬於國民全體") << "a traditional line of a simplified page";
  EXPECT_EQ(lines[3].text, "당사자는") << "a line no better than noise is tried in the other scripts";
  EXPECT_EQ(lines[4].text, "证据目录") << "a turned line keeps its reading";
  EXPECT_EQ(lines[5].text, "人民法院依法审判");
  // By line: en-US for the invoice at top 0, zh-Hant for the lines at 40 and 80, then ja-JP and
  // ko-KR for the one at 120. The turned line and the last one, read at 0.9, add nothing.
  EXPECT_EQ(page.asked_for("line"), (V{"en-US", "zh-Hant", "zh-Hant", "ja-JP", "ko-KR"}))
      << "a Chinese line read surely without a character of the other form is read once";

  // A speck read as text is not worth the other scripts.
  FakePage specks;
  specks.samples["en-US"] = {line("the seller shall deliver the goods", 0.97)};
  LineRead speck = line("~.", 0.2);
  // The helper would have made this box 75 wide. The confidence of 0.2 is that of the Korean line
  // above, which did get other scripts, so what sets this line apart is its size and its text.
  speck.box = {0, 0, 40, 30};
  specks.pages["en-US"] = {line("the seller shall deliver", 0.95), speck};
  vision_ocr::read_in_detected_languages(specks, kChineseFirst);
  EXPECT_TRUE(specks.asked_for("line").empty());
  // With no languages to choose from the result is empty, although this page still has its sample
  // and page scripted.
  EXPECT_TRUE(vision_ocr::read_in_detected_languages(specks, {}).empty());
}

// The one-form characters of both readings decide, each weighed by the
// confidence its glyph was read with; without a clear margin nothing is
// decided.
TEST(OcrLanguageChoice, TheChineseFormIsTheOneItsCharactersShowInBothReadings) {
  struct Case {
    const char* what;
    LineRead simplified, traditional;
    std::string form;
  };
  LineRead misread = glyph_line("第一条", 0.9, 0.95);
  // The third glyph is 条, the only one that differs between the two readings. At 0.2 it stands
  // against 條 at 0.95, so the traditional form wins even though the simplified line as a whole has
  // the higher confidence.
  misread.words[0].glyphs[2].confidence = 0.2;
  // In the first case 华 and 国 stand against 華 and 國, all at 0.99, and the tie holds although the
  // lines have 0.8 and 0.95: glyph confidences count, not the line's. In the second, 憲 makes it
  // three against two. In "规范数据" the characters 范 and 据 belong to both forms, yet count as
  // simplified because 範 and 據 stand opposite them; otherwise it would be two against four. Cases
  // built with line() have no glyphs and can still decide, as 國 does at 0.4.
  const Case cases[] = {
      {"both read their own forms surely", glyph_line("中华人民共和国", 0.8, 0.99),
       glyph_line("中華人民共和國", 0.95, 0.99), ""},
      {"one reading misses a one-form character", glyph_line("中华民国圳法", 0.7, 0.95),
       glyph_line("中華民國憲法", 0.9, 0.95), "zh-Hant"},
      {"a glyph read with doubt weighs little", misread, glyph_line("第一條", 0.8, 0.95), "zh-Hant"},
      {"characters of both forms held against one-form variants count for their reading",
       glyph_line("规范数据", 0.9, 0.9), glyph_line("規範數據", 0.9, 0.9), ""},
      {"characters of both forms alone decide nothing", line("了后干台", 0.9), line("了后干台", 0.9), ""},
      {"a one-form character counts in either reading", line("國家", 0.4), line("國家", 0.4), "zh-Hant"},
      {"more simplified characters read surely", line("为了规范人民法院的设置", 0.9),
       line("為了規範人民法院的設置", 0.6), "zh-Hans"},
      {"no text", LineRead{}, LineRead{}, ""},
  };
  // Each side is passed as a reading of one line, so the case without text tests a blank line and
  // not a reading without lines.
  for (const auto& c : cases) EXPECT_EQ(vision_ocr::chinese_form({c.simplified}, {c.traditional}), c.form) << c.what;
}

// A page whose characters decide nothing is read in the first Chinese form
// of the pass's order: simplified first, traditional for the Japanese pass.
TEST(OcrLanguageChoice, UndecidedChineseIsReadInTheOrdersFirstForm) {
  const V japanese_first = {"ja-JP", "zh-Hant", "zh-Hans", "ko-KR", "en-US"};
  for (const auto& [order, form] : {std::pair{kChineseFirst, "zh-Hans"}, std::pair{japanese_first, "zh-Hant"}}) {
    FakePage page;
    page.samples["en-US"] = {line("FF", 0.1)};
    // The two samples differ in one character, 审 against 審, at the same confidence. Neither form
    // gets a margin, and only the order of the languages is left to decide.
    page.samples["zh-Hans"] = {line("人民法院依法审判", 0.93)};
    page.samples["zh-Hant"] = {line("人民法院依法審判", 0.93)};
    vision_ocr::read_in_detected_languages(page, order);
    EXPECT_EQ(page.asked_for("page"), V{form});
  }
}

}  // namespace
