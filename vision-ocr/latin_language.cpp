// Which European language reads a Latin page: the language its commonest
// words (read with English) name, taken as it is when they name it
// clearly, else confirmed or overruled by the letters of the words English
// read with doubt, read again in other languages.
#include <algorithm>
#include <map>

#include "language_choice.h"
#include "text_measures.h"

namespace vision_ocr {

namespace {

constexpr const char* kEnglish = "en-US";
// Words English read below this confidence are weighed for their letters.
constexpr double kDoubtfulWord = 0.95;
constexpr std::size_t kDoubtfulWords = 6;
// A language that reads doubtful words this well, better than English by
// the margin, with its letters, is taken without reading the rest.
constexpr double kSureReading = 0.88;
constexpr double kSureMargin = 0.08;
// A language whose common words the sample holds this often, twice as often
// as any other's, is taken from them alone.
constexpr int kClearCommonWords = 3;

struct LanguageLetters {
  const char* language;
  std::u32string letters;  // the letters that point to it
  std::u32string own;      // those that point to it alone
};

// The table: letters that point to one language (capitals alike);
// ä ö point to Swedish as well as German, acute vowels to the Iberian
// languages and Czech.
const std::vector<LanguageLetters>& letters() {
  static const std::vector<LanguageLetters> table = {
      {"de-DE", U"äöüßÄÖÜẞ", U"üßÜẞ"},
      {"fr-FR", U"éèêëàçœâîÉÈÊËÀÇŒÂÎ", U"èêëçœÈÊËÇŒ"},
      {"es-ES", U"ñ¿¡áíóúÑÁÍÓÚ", U"ñ¿¡Ñ"},
      {"it-IT", U"ìòÌÒ", U"ìòÌÒ"},
      {"pt-BR", U"ãõáíóúÃÕÁÍÓÚ", U"ãõÃÕ"},
      {"nl-NL", U"ĳĲ", U"ĳĲ"},
      {"pl-PL", U"łąęśźżńćóŁĄĘŚŹŻŃĆÓ", U"łąęśźżńćŁĄĘŚŹŻŃĆ"},
      {"sv-SE", U"åäöÅÄÖ", U"åÅ"},
      {"da-DK", U"åæøÅÆØ", U"æøÆØ"},
      {"no-NO", U"åæøÅÆØ", U"æøÆØ"},
      {"cs-CZ", U"řůěňťďáíúýŘŮĚŇŤĎÁÍÚÝ", U"řůěňťďýŘŮĚŇŤĎÝ"},
      {"ro-RO", U"ășțâîşţĂȘȚÂÎŞŢ", U"ășțşţĂȘȚŞŢ"},
  };
  return table;
}

// Common short words of each language as English reads them (its letters
// lack most diacritics: "się" reads "sie").
const std::map<std::string, std::vector<std::string>>& common_words() {
  static const std::map<std::string, std::vector<std::string>> words = {
      {"en-US", {"the", "of", "and", "to", "is", "that", "for", "by", "with", "any", "shall", "this", "are",
                 "which", "from", "be", "not", "has", "where", "such"}},
      {"de-DE", {"der", "die", "das", "und", "ist", "nicht", "von", "zu", "den", "dem", "des", "mit", "sich", "auf",
                 "fur", "eine", "ein", "einer", "wird", "nach", "oder", "bei", "im", "werden"}},
      {"fr-FR", {"le", "les", "des", "et", "est", "une", "du", "dans", "pour", "par", "au", "aux", "qui", "sur",
                 "ne", "pas", "sont", "elle", "cette", "ces"}},
      {"es-ES", {"el", "los", "las", "del", "por", "para", "como", "sus", "su", "lo", "al", "y", "esta", "es"}},
      {"it-IT", {"il", "di", "che", "per", "della", "dei", "delle", "non", "sono", "alla", "nel", "nella", "gli",
                 "questo", "anche"}},
      {"pt-BR", {"os", "do", "dos", "das", "em", "um", "com", "nao", "ao", "pelo", "pela", "seu", "sua"}},
      {"nl-NL", {"het", "een", "van", "dat", "op", "te", "met", "voor", "zijn", "niet", "aan", "door", "wordt",
                 "bij", "ook"}},
      {"pl-PL", {"sie", "nie", "jest", "lub", "oraz", "przez", "dla", "albo", "ktore", "ktory", "tym", "jego",
                 "sa", "przed"}},
      {"sv-SE", {"och", "att", "det", "som", "ar", "pa", "av", "med", "till", "har", "inte", "ett", "eller"}},
      {"da-DK", {"og", "at", "det", "er", "som", "pa", "af", "med", "til", "har", "ikke", "ved", "et", "eller"}},
      {"no-NO", {"og", "at", "det", "er", "som", "pa", "av", "med", "til", "har", "ikke", "ved", "et", "eller"}},
      {"cs-CZ", {"se", "je", "pro", "ktery", "ktera", "ktere", "jako", "nebo", "jsou", "neni", "ve", "podle"}},
      {"ro-RO", {"si", "cu", "pe", "care", "nu", "sa", "din", "este", "sau", "unei", "unui", "fost"}},
  };
  return words;
}

// One language of each family is read first; the rest of a family when one
// of its members leads.
const std::vector<std::string> kFirstReadings = {"de-DE", "fr-FR", "pl-PL", "no-NO", "cs-CZ", "ro-RO"};
const std::vector<std::vector<std::string>> kFamilies = {
    {"fr-FR", "es-ES", "it-IT", "pt-BR", "ro-RO"}, {"sv-SE", "da-DK", "no-NO"}, {"pl-PL", "cs-CZ"},
    {"de-DE", "nl-NL"}};

// `language` and the other members of its family, `language` first.
std::vector<std::string> family_of(const std::string& language) {
  std::vector<std::string> out;
  if (language.empty()) return out;
  out.push_back(language);
  for (const auto& family : kFamilies)
    if (std::find(family.begin(), family.end(), language) != family.end())
      for (const auto& l : family)
        if (l != language) out.push_back(l);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool has_any(std::string_view text, const std::u32string& set) {
  for (std::size_t pos = 0; pos < text.size();)
    if (set.find(next_scalar(text, pos)) != std::u32string::npos) return true;
  return false;
}

const LanguageLetters* letters_of(const std::string& language) {
  for (const auto& l : letters())
    if (language == l.language) return &l;
  return nullptr;
}

// `text` lower-cased (ASCII letters) without what is not a letter.
std::string bare_word(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if (is_latin_letter(c)) out.append(text, at, pos - at);
  }
  return out;
}

double mean_confidence(const std::vector<WordRead>& words) {
  double sum = 0;
  for (const auto& w : words) sum += w.confidence;
  return words.empty() ? 0 : sum / static_cast<double>(words.size());
}

std::vector<std::string> present(const std::vector<std::string>& wanted, const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (contains(wanted, c)) out.push_back(c);
  return out;
}

// Candidates whose common words the sample holds, most hits first (ties in
// candidate order), with their hits.
std::vector<std::pair<std::string, int>> ranked_by_common_words(const Reading& sample,
                                                                const std::vector<std::string>& candidates) {
  std::vector<std::pair<std::string, int>> ranked;
  for (const auto& c : candidates) {
    auto list = common_words().find(c);
    if (list == common_words().end()) continue;
    int hits = 0;
    for (const auto& line : sample)
      for (const auto& w : line.words)
        if (contains(list->second, bare_word(w.text))) ++hits;
    if (hits > 0) ranked.emplace_back(c, hits);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

using WordReadings = std::map<std::string, std::vector<WordRead>>;

// The language the words' best readings point to: a vote for each language
// a word's letters point to, a second for the language that read it best
// when they point there; ties go to the earlier candidate. Empty when no
// letter points anywhere.
std::string vote(const WordReadings& readings, const std::vector<std::string>& candidates, std::size_t words) {
  std::map<std::string, int> votes;
  for (std::size_t i = 0; i < words; ++i) {
    const std::string* best = nullptr;
    const WordRead* read = nullptr;
    for (const auto& c : candidates) {
      auto found = readings.find(c);
      if (found == readings.end() || i >= found->second.size()) continue;
      if (!read || found->second[i].confidence > read->confidence) best = &c, read = &found->second[i];
    }
    if (!read) continue;
    for (const auto& l : european_languages_of_letters(read->text))
      if (contains(candidates, l)) votes[l] += 1 + (l == *best ? 1 : 0);
  }
  std::string winner;
  int most = 0;
  for (const auto& c : candidates)
    if (votes[c] > most) winner = c, most = votes[c];
  return winner;
}

// Whether `language` read the words surely enough to end the search. The
// language the common words name needs one word well read with any of its
// letters and a reading not clearly worse than English's; any other, two
// words with letters only it has and a reading clearly better.
bool reads_surely(const std::vector<WordRead>& theirs, const std::vector<WordRead>& english,
                  const std::string& language, bool named) {
  const LanguageLetters* l = letters_of(language);
  if (!l) return false;
  std::size_t n = 0;
  for (const auto& w : theirs)
    if (w.confidence >= kSureReading && has_any(w.text, named ? l->letters : l->own)) ++n;
  const double margin = mean_confidence(theirs) - mean_confidence(english);
  return named ? n >= 1 && margin >= -kSureMargin : n >= 2 && margin >= kSureMargin;
}

// Whether the leading language's common words settle the choice without
// reading words again: enough of them, well ahead of any other language's.
// The Nordic languages share most of theirs, so their letters decide.
bool named_clearly(const std::vector<std::pair<std::string, int>>& ranked) {
  const auto& [leader, hits] = ranked.front();
  const auto& nordic = family_of("sv-SE");
  return hits >= kClearCommonWords && (ranked.size() == 1 || hits >= 2 * ranked[1].second) &&
         !contains(nordic, leader);
}

std::vector<WordRead> doubtful_words(const Reading& sample) {
  std::vector<WordRead> doubtful;
  for (const auto& line : sample)
    for (const auto& w : line.words)
      if (w.confidence < kDoubtfulWord && bare_word(w.text).size() >= 3) doubtful.push_back(w);
  std::stable_sort(doubtful.begin(), doubtful.end(),
                   [](const WordRead& a, const WordRead& b) { return a.confidence < b.confidence; });
  if (doubtful.size() > kDoubtfulWords) doubtful.resize(kDoubtfulWords);
  return doubtful;
}

}  // namespace

std::vector<std::string> european_languages_of_letters(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : letters())
    if (has_any(text, l.letters)) out.push_back(l.language);
  return out;
}

bool is_latin_language(std::string_view language) {
  return language == kEnglish || letters_of(std::string(language)) != nullptr;
}

std::string choose_latin_language(PageTexts& page, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return "";
  const std::string fallback = contains(candidates, kEnglish) ? kEnglish : candidates.front();
  if (candidates.size() == 1) return fallback;
  const Reading& sample = page.sample(fallback);
  const auto ranked = ranked_by_common_words(sample, candidates);
  const std::vector<WordRead> doubtful = doubtful_words(sample);
  // Plain English: its own common words lead and nothing is doubtful, or
  // they lead clearly.
  if (!ranked.empty() && ranked[0].first == kEnglish &&
      (doubtful.empty() || (ranked[0].second >= 2 && (ranked.size() == 1 || ranked[0].second >= 2 * ranked[1].second))))
    return fallback;
  std::string named;  // the other language whose common words lead
  if (!ranked.empty() && ranked[0].first != kEnglish) named = ranked[0].first;
  if (doubtful.empty() || (!named.empty() && named_clearly(ranked))) return named.empty() ? fallback : named;

  std::vector<PixelBox> boxes;
  for (const auto& w : doubtful) boxes.push_back(w.box);
  WordReadings readings{{fallback, doubtful}};
  auto read = [&](const std::vector<std::string>& languages) {
    for (const auto& l : present(languages, candidates))
      if (!readings.count(l)) readings[l] = page.words(boxes, l);
  };
  // The named language, its family, then one of each family.
  std::vector<std::string> order;
  if (contains(candidates, named)) order.push_back(named);
  for (const auto& l : present(family_of(named), candidates))
    if (!contains(order, l)) order.push_back(l);
  for (const auto& l : present(kFirstReadings, candidates))
    if (!contains(order, l)) order.push_back(l);
  std::string winner;
  for (const auto& l : order) {
    read({l});
    if (reads_surely(readings[l], doubtful, l, l == named)) {
      winner = l;
      break;
    }
  }
  if (winner.empty()) {
    winner = vote(readings, candidates, doubtful.size());
    if (!winner.empty()) {
      read(family_of(winner));
      winner = vote(readings, candidates, doubtful.size());
    }
  }
  // Letters that point nowhere leave it to the common words.
  if (winner.empty()) winner = named;
  const auto& nordic = family_of("sv-SE");
  if (contains(nordic, winner)) {
    read(nordic);
    double most = -1;
    for (const auto& l : present(nordic, candidates))
      if (mean_confidence(readings[l]) > most) winner = l, most = mean_confidence(readings[l]);
  }
  return winner.empty() ? fallback : winner;
}

}  // namespace vision_ocr
