/*
 * Splits a query into terms and turns those of three or more characters into one MATCH text.
 * Characters gather in `current` until white space, a quote or the end of the query hands them to
 * end_term.
 */
#include "db/search/terms.h"

#include "util/text.h"

namespace db {

namespace {

void end_term(std::string& current, std::vector<std::string>& out) {
  std::string t = util::trim(current);
  if (!t.empty()) out.push_back(std::move(t));
  current.clear();
}

}  // namespace

std::vector<std::string> parse_query_terms(std::string_view query) {
  const std::string trimmed = util::trim(query);
  const std::string_view q = trimmed;
  std::vector<std::string> out;
  std::string current;
  char32_t phrase = 0;  // the quote that opened the phrase, 0 outside one
  std::size_t pos = 0;
  while (pos < q.size()) {
    const std::size_t at = pos;
    const char32_t c = util::next_scalar(q, pos);
    if (phrase != 0) {
      if (c == phrase) {
        end_term(current, out);
        phrase = 0;
      } else {
        current.append(q.substr(at, pos - at));
      }
    } else if (util::is_white_space(c)) {
      end_term(current, out);
    } else if (c == U'"' || c == U'\'') {
      // A quote inside a word ends that word: don't panic gives "don" and then, as the phrase
      // stays open to the end, "t panic".
      end_term(current, out);
      phrase = c;
    } else {
      current.append(q.substr(at, pos - at));
    }
  }
  end_term(current, out);
  return out;
}

std::vector<std::string> long_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms)
    if (util::scalar_count(t) >= 3) out.push_back(t);
  return out;
}

std::vector<std::string> short_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms)
    if (util::scalar_count(t) < 3) out.push_back(t);
  return out;
}

std::string fts_phrase(std::string_view term) {
  std::string out = "\"";
  // Going byte by byte is enough in UTF-8, where the byte of a double quote does not occur inside
  // a longer character.
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string fts_match_query(const std::vector<std::string>& long_terms) {
  // Empty when there are no terms; lexical.cpp binds the result only when the query has long
  // terms.
  std::string out;
  for (const auto& t : long_terms) {
    if (!out.empty()) out += " AND ";
    out += fts_phrase(t);
  }
  return out;
}

}  // namespace db
