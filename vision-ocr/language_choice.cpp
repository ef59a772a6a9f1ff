#include "language_choice.h"

#include <algorithm>
#include <map>

#include "chinese_forms.h"
#include "text_measures.h"

namespace vision_ocr {

namespace {

constexpr const char* kEnglish = "en-US";
constexpr const char* kSimplified = "zh-Hans";
constexpr const char* kTraditional = "zh-Hant";
constexpr const char* kJapanese = "ja-JP";
constexpr const char* kKorean = "ko-KR";

// English reads a Latin sample at least this well, or each of its lines
// this well when it reads mostly small letters (CJK text read as English
// comes out in capitals).
constexpr double kLatinSample = 0.8;
constexpr double kLatinProse = 0.5;
constexpr double kSmallLetters = 0.5;
// A CJK contestant that reads the sample this well ends the contest.
constexpr double kSureScript = 0.85;
// A line leaves the page's form only on the weight of two characters more.
constexpr double kLineMargin = 1.5;
// A Chinese line read below this confidence is read in the other form too:
// the other form's text mostly reads with doubt.
constexpr double kOtherFormDoubt = 0.8;
// A line read below this confidence is tried in the other scripts.
constexpr double kNoise = 0.5;
// Shares of a reading's visible characters that mark its script.
constexpr double kLatinShare = 0.7;
constexpr double kKanaShare = 0.1;
constexpr double kHangulShare = 0.5;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool is_ascii_letter(char32_t c) { return in(c, 'A', 'Z') || in(c, 'a', 'z'); }
bool is_latin_text(char32_t c) { return is_latin_letter(c) || in(c, 0x21, 0x7E) || c == 0xA7; }
bool is_hangul(char32_t c) { return in(c, 0xAC00, 0xD7A3) || in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F); }
bool is_kana(char32_t c) { return in(c, 0x3040, 0x30FF); }
bool is_small_letter(char32_t c) { return in(c, 'a', 'z'); }
// Ideographs, kana, Hangul and their signs.
bool is_cjk(char32_t c) { return in(c, 0x2E80, 0xD7AF) || in(c, 0xF900, 0xFAFF) || in(c, 0xFF00, 0xFFEF); }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Share of the visible characters of `text` for which `pred` holds.
double share(std::string_view text, bool (*pred)(char32_t)) {
  std::size_t all = 0, hits = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (is_whitespace_or_newline(c)) continue;
    ++all;
    if (pred(c)) ++hits;
  }
  return all ? static_cast<double>(hits) / static_cast<double>(all) : 0;
}

std::size_t count(std::string_view text, bool (*pred)(char32_t)) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();)
    if (pred(next_scalar(text, pos))) ++n;
  return n;
}

// A reading's text and its confidence, weighted by visible characters.
struct Summary {
  std::string text;
  double confidence = 0;
};

Summary summary(const Reading& reading) {
  Summary s;
  double weight = 0;
  for (const auto& line : reading) {
    const auto n = static_cast<double>(nonWhitespaceCount(line.text));
    s.text += line.text + "\n";
    s.confidence += line.confidence * n;
    weight += n;
  }
  s.confidence = weight > 0 ? s.confidence / weight : 0;
  return s;
}


// What a page is read with.
struct Plan {
  std::string primary;
  std::string first_chinese;        // the order's first Chinese form, when both are installed
  std::string latin;                // for Latin lines of a CJK page
  std::vector<std::string> others;  // for lines no better than noise
};

bool is_chinese(const std::string& language) { return language == kSimplified || language == kTraditional; }

const char* other_form(const std::string& chinese) { return chinese == kSimplified ? kTraditional : kSimplified; }

// Each character of a reading with the confidence it was read with: its
// glyph's, else its word's, else its line's.
struct ReadCharacter {
  char32_t c;
  double confidence;
};

void add_characters(std::string_view text, double confidence, std::vector<ReadCharacter>& out) {
  for (std::size_t pos = 0; pos < text.size();) out.push_back({next_scalar(text, pos), confidence});
}

std::vector<ReadCharacter> characters(const Reading& reading) {
  std::vector<ReadCharacter> out;
  for (const auto& line : reading) {
    if (line.words.empty()) add_characters(line.text, line.confidence, out);
    for (const auto& word : line.words) {
      if (word.glyphs.empty()) add_characters(word.text, word.confidence, out);
      for (const auto& glyph : word.glyphs) add_characters(glyph.text, glyph.confidence, out);
    }
  }
  return out;
}

// The weight of `form` in a text: its one-form characters in either
// reading, and the characters of both forms that `own` (the reading in
// `form`) holds as the variants of the other form's characters in `other`,
// each matched once.
double form_weight(const std::vector<ReadCharacter>& own, const std::vector<ReadCharacter>& other, ChineseForm form) {
  double weight = 0;
  std::multimap<char32_t, double> shared;
  for (const auto& list : {&own, &other})
    for (const auto& r : *list)
      if (chinese_form_of(r.c) == form) weight += r.confidence;
  for (const auto& r : own)
    if (chinese_form_of(r.c) == ChineseForm::both) shared.emplace(r.c, r.confidence);
  for (const auto& r : other) {
    if (chinese_form_of(r.c) == ChineseForm::both || chinese_form_of(r.c) == form) continue;
    for (const char32_t v : other_form_variants(r.c)) {
      auto found = shared.find(v);
      if (found == shared.end()) continue;
      weight += found->second;
      shared.erase(found);
      break;
    }
  }
  return weight;
}

std::vector<std::string> latin_languages(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  for (const auto& l : languages)
    if (is_latin_language(l)) out.push_back(l);
  return out;
}

// The CJK contestants in the pass's order: one Chinese (simplified unless
// only traditional is installed), Japanese, Korean.
std::vector<std::string> cjk_contestants(const std::vector<std::string>& languages) {
  const std::string chinese = contains(languages, kSimplified) ? kSimplified : kTraditional;
  std::vector<std::string> out;
  for (const auto& l : languages)
    if ((l == chinese || l == kJapanese || l == kKorean) && !contains(out, l)) out.push_back(l);
  return out;
}

// Whether a contestant's reading of the sample shows its script.
bool shows_its_script(const std::string& language, const std::string& text) {
  if (language == kKorean) return share(text, is_hangul) >= kHangulShare;
  if (language == kJapanese) return share(text, is_kana) >= kKanaShare;
  if (language == kEnglish) return share(text, is_latin_text) >= kLatinShare;
  return true;
}

// The language whose script the sample is in: English when it reads the
// sample as Latin prose, else the best reading among English and the CJK
// contestants that show their own script; a contestant that reads it
// surely ends the contest.
std::string sample_script(PageTexts& page, const std::vector<std::string>& languages,
                          const std::vector<std::string>& cjk) {
  std::string winner;
  double best = -1;
  if (contains(languages, kEnglish)) {
    const Reading& sample = page.sample(kEnglish);
    const Summary english = summary(sample);
    if (shows_its_script(kEnglish, english.text)) winner = kEnglish, best = english.confidence;
    const auto letters = count(english.text, is_ascii_letter);
    const bool prose = letters > 0 && static_cast<double>(count(english.text, is_small_letter)) >=
                                          kSmallLetters * static_cast<double>(letters);
    const bool every_line = std::all_of(sample.begin(), sample.end(),
                                        [](const LineRead& l) { return l.confidence >= kLatinProse; });
    if (!winner.empty() && (best >= kLatinSample || (prose && every_line))) return winner;
  }
  for (const auto& c : cjk) {
    const Summary s = summary(page.sample(c));
    if (!shows_its_script(c, s.text) || !(s.confidence > best)) continue;
    winner = c, best = s.confidence;
    if (best >= kSureScript) break;
  }
  if (winner.empty()) winner = cjk.empty() ? languages.front() : cjk.front();
  return winner;
}

Plan plan_for(PageTexts& page, const std::vector<std::string>& languages) {
  const auto latin = latin_languages(languages);
  const auto cjk = cjk_contestants(languages);
  const std::string script = sample_script(page, languages, cjk);
  Plan plan;
  if (contains(languages, kSimplified) && contains(languages, kTraditional))
    plan.first_chinese = *std::find_if(languages.begin(), languages.end(), is_chinese);
  if (is_latin_language(script)) {
    plan.primary = latin.empty() ? script : choose_latin_language(page, latin);
    plan.others = cjk;
    return plan;
  }
  plan.primary = script;
  if (contains(latin, kEnglish)) plan.latin = kEnglish;
  for (const auto& c : cjk)
    if (c != script) plan.others.push_back(c);
  if (!plan.first_chinese.empty() && is_chinese(script)) {
    const std::string form = chinese_form(page.sample(kSimplified), page.sample(kTraditional));
    plan.primary = form.empty() ? plan.first_chinese : form;
  }
  return plan;
}

void take_reading(LineRead& line, LineRead& again) {
  line.text = std::move(again.text);
  line.confidence = again.confidence;
  line.words = std::move(again.words);
}

// Replaces `line`'s text by its reading in `language` when that reads
// better; whether it did.
bool try_reading(PageTexts& page, LineRead& line, const std::string& language) {
  LineRead again = page.line(line, language);
  if (nonWhitespaceCount(again.text) == 0 || !(again.confidence > line.confidence)) return false;
  take_reading(line, again);
  return true;
}

// Whether `text` holds a character written in `form` only.
bool holds_form(std::string_view text, ChineseForm form) {
  for (std::size_t pos = 0; pos < text.size();)
    if (chinese_form_of(next_scalar(text, pos)) == form) return true;
  return false;
}

// Reads a Chinese line read in `chinese` in the other form too, when it
// read with doubt or holds a character of the other form, and keeps the
// other reading when its characters show that form clearly.
void settle_form(PageTexts& page, LineRead& line, const std::string& chinese) {
  const std::string other = other_form(chinese);
  const ChineseForm other_only = chinese == kSimplified ? ChineseForm::traditional : ChineseForm::simplified;
  if (!containsCjkIdeograph(line.text) || (line.confidence >= kOtherFormDoubt && !holds_form(line.text, other_only)))
    return;
  LineRead again = page.line(line, other);
  if (nonWhitespaceCount(again.text) == 0) return;
  const Reading read = {line}, read_again = {again};
  const bool simplified = chinese == kSimplified;
  if (chinese_form(simplified ? read : read_again, simplified ? read_again : read, kLineMargin) == other)
    take_reading(line, again);
}

// A line of a few characters at least, not a speck read as text.
bool long_enough(const LineRead& line) {
  const int height = line.box.bottom - line.box.top;
  return nonWhitespaceCount(line.text) >= 2 && line.box.right - line.box.left >= 3 * height;
}

// Whether a line's letters are mostly Latin ones (digits and signs aside).
bool reads_as_latin(const std::string& text) {
  const auto latin = static_cast<double>(count(text, is_latin_letter));
  return count(text, is_ascii_letter) >= 3 && latin >= kLatinShare * (latin + static_cast<double>(count(text, is_cjk)));
}

}  // namespace

std::string chinese_form(const Reading& simplified, const Reading& traditional, double margin) {
  const auto s = characters(simplified), t = characters(traditional);
  const double s_weight = form_weight(s, t, ChineseForm::simplified);
  const double t_weight = form_weight(t, s, ChineseForm::traditional);
  if (s_weight > t_weight + margin) return kSimplified;
  if (t_weight > s_weight + margin) return kTraditional;
  return {};
}

Reading read_in_detected_languages(PageTexts& page, const std::vector<std::string>& languages) {
  if (languages.empty()) return {};
  const Plan plan = plan_for(page, languages);
  Reading lines = page.page(plan.primary);
  for (auto& line : lines) {
    if (line.turn != 0) continue;
    std::string read_with = plan.primary;
    if (!plan.latin.empty() && reads_as_latin(line.text) && try_reading(page, line, plan.latin)) read_with = plan.latin;
    if (line.confidence < kNoise && long_enough(line))
      for (const auto& other : plan.others)
        if (try_reading(page, line, other)) read_with = other;
    if (!plan.first_chinese.empty() && is_chinese(read_with)) settle_form(page, line, read_with);
  }
  return lines;
}

}  // namespace vision_ocr
