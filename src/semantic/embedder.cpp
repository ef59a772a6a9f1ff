// Built with -ffp-contract=off (cmake/semantic.cmake): every product and sum
// is rounded on its own, as the engine's Python computes it.
#include "semantic/embedder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "semantic/lexicon.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace semantic {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running hash as `h`, so hashing several pieces in turn equals hashing their
// concatenation. Bytes are read as unsigned, so those from 0x80 up are not sign-extended; the
// product wraps modulo 2^64.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

bool is_cjk(char32_t c) {
  // Characters outside these ranges that are not ASCII letters or digits, such as Hangul, act as
  // separators.
  return c == 0x3005 || c == 0x3007 || (c >= 0x3041 && c <= 0x3096) || (c >= 0x309D && c <= 0x309E) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FE) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF);
}

bool is_word_char(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using Accumulators = std::array<double, kDimensions>;

// Adds `w` to the bucket of the feature whose text is prefix + name + suffix.
void add_feature(Accumulators& acc, std::string_view prefix, std::string_view name, std::string_view suffix,
                 double w) {
  std::uint64_t h = fnv1a(fnv1a(fnv1a(kFnvOffset, prefix), name), suffix);
  // The low eight bits pick the bucket and the ninth the sign: a hash ending in 0x1A3 subtracts
  // `w` from bucket 163.
  double& slot = acc[h & 0xFF];
  slot += (h & 0x100) ? -w : w;
}

void add_concepts(Accumulators& acc, std::string_view lower) {
  for (const auto& c : concept_lexicon()) {
    int hits = 0;
    // A keyword counts once however often it occurs. One hit gives a weight of 3.2, two hits about
    // 5.42.
    for (auto kw : c.keywords)
      if (lower.find(kw) != std::string_view::npos) ++hits;
    if (hits == 0) continue;
    const double w = (std::log(static_cast<double>(hits)) + 1.0) * 3.2;
    add_feature(acc, "CONCEPT:", c.name, ":0", w);
    add_feature(acc, "CONCEPT:", c.name, ":1", 0.75 * w);
  }
}

// Term frequencies of texts in the order of their first occurrence.
class Counter {
 public:
  // Keys are views, so the text they point into must outlive the Counter. The separate item list
  // keeps first-occurrence order, which the map does not; the order matters because floating-point
  // sums depend on it.
  void add(std::string_view key) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, 1);
    else ++items_[it->second].second;
  }
  const std::vector<std::pair<std::string_view, int>>& items() const { return items_; }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::pair<std::string_view, int>> items_;
};

// One CJK run: the byte offset of each of its characters (plus the end).
void end_run(std::vector<std::size_t>& run, std::size_t end, std::string_view text, Counter& grams) {
  const std::size_t n = run.size();
  if (n == 0) return;
  // The end offset lets the last gram find its end. Three characters at 0, 3 and 6 with end 9 give
  // the byte ranges 0-6 and 3-9, then 0-9.
  run.push_back(end);
  auto gram = [&](std::size_t i, std::size_t len) { return text.substr(run[i], run[i + len] - run[i]); };
  // A lone character has no pair, so it is counted by itself.
  if (n == 1) {
    grams.add(gram(0, 1));
  } else {
    for (std::size_t i = 0; i + 2 <= n; ++i) grams.add(gram(i, 2));
    for (std::size_t i = 0; i + 3 <= n; ++i) grams.add(gram(i, 3));
  }
  run.clear();
}

void end_word(std::size_t& start, std::size_t& len, std::string_view text, Counter& words) {
  // One-character words are dropped. `len` counts characters, which equals bytes because words are
  // ASCII.
  if (len >= 2) words.add(text.substr(start, len));
  len = 0;
}

void add_tokens(Accumulators& acc, std::string_view lower) {
  Counter grams, words;
  std::vector<std::size_t> run;
  std::size_t word_start = 0, word_len = 0;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    // next_scalar() advances `pos`, so the character's own offset is saved first; it marks both
    // where it starts and where a preceding run or word ends.
    const std::size_t at = pos;
    const char32_t c = util::next_scalar(lower, pos);
    if (is_cjk(c)) {
      end_word(word_start, word_len, lower, words);
      run.push_back(at);
    } else if (is_word_char(c)) {
      end_run(run, at, lower, grams);
      if (word_len == 0) word_start = at;
      ++word_len;
    } else {
      end_run(run, at, lower, grams);
      end_word(word_start, word_len, lower, words);
    }
  }
  // Text that ends inside a run or word has met no separator, so it is flushed here.
  end_run(run, lower.size(), lower, grams);
  end_word(word_start, word_len, lower, words);

  for (const auto& [gram, tf] : grams.items()) {
    // A gram seen once has log(1) + 1 = 1, so it weighs 1.0, or 1.3 with three characters.
    const double f = util::scalar_count(gram) == 3 ? 1.3 : 1.0;
    add_feature(acc, "G:", gram, "", (std::log(static_cast<double>(tf)) + 1.0) * f);
  }
  for (const auto& [word, tf] : words.items())
    add_feature(acc, "A:", word, "", (std::log(static_cast<double>(tf)) + 1.0) * 1.4);
}

}  // namespace

Vector embed_text_local_builtin(std::string_view text) {
  Vector out{};
  if (util::trim(text).empty()) return out;
  const std::string lower = util::unicode_lower(text);
  Accumulators acc{};
  add_concepts(acc, lower);
  add_tokens(acc, lower);
  double s = 0.0;
  for (double a : acc) s += a * a;
  const double n = std::sqrt(s);
  // Opposite signs can cancel in a bucket, so the norm may be near zero even with features
  // present. The negated test also catches NaN.
  if (!(n > 1e-12)) return out;
  // Multiplying by the reciprocal can round differently from dividing by `n`, so exchanging them
  // could change the stored bits.
  const double r = 1.0 / n;
  for (std::size_t i = 0; i < kDimensions; ++i) out[i] = static_cast<float>(acc[i] * r);
  return out;
}

std::string vector_blob(const Vector& v) {
  std::string out(kVectorBytes, '\0');
  for (std::size_t i = 0; i < kDimensions; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // Shifting fixes the byte order whatever the host uses: 1.0f, bits 0x3F800000, is stored as 00
    // 00 80 3F.
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  return out;
}

float blob_component(const unsigned char* bytes, std::size_t i) {
  const unsigned char* p = bytes + i * 4;
  // Each byte is widened before shifting, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. Reading byte by byte also needs no alignment.
  const std::uint32_t bits = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                             (std::uint32_t(p[3]) << 24);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace semantic
