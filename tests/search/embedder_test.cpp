// The local embedder: known vectors, the texts that give zeros, Unicode
// lower-casing where it changes features, and bit identity with the
// engine's Python copy on a generated corpus.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "proc_util/io.h"
#include "semantic/embedder.h"
#include "semantic/lexicon.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace {

using semantic::embed_text_local_builtin;

std::map<std::size_t, float> nonzero(const semantic::Vector& v) {
  std::map<std::size_t, float> out;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) out[i] = v[i];
  return out;
}

TEST(LocalEmbedder, KnownVectors) {
  struct Case {
    std::string text;
    std::map<std::size_t, double> want;
  };
  const Case cases[] = {
      {"ab", {{65, 1.0}}},
      {"合同", {{17, 0.7761140}, {94, 0.5820855}, {110, 0.2425356}}},
      {"合同法", {{17, 0.7211525}, {55, 0.2253602}, {94, 0.5408644}, {110, 0.2253602}, {204, -0.2929682}}},
      {"解雇", {{27, -0.7914194}, {104, -0.5935645}, {215, 0.1460703}}},
  };
  for (const auto& c : cases) {
    const auto got = nonzero(embed_text_local_builtin(c.text));
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (const auto& [i, w] : c.want) EXPECT_NEAR(got.at(i), w, 5e-8) << c.text << " component " << i;
  }
  EXPECT_EQ(embed_text_local_builtin("ab")[65], 1.0f);
}

TEST(LocalEmbedder, TextsWithoutFeaturesGiveZeros) {
  for (const char* text : {"", "   ", " \n\r\t\u3000 ", "!?,.;:()", "a", "\u0301", "한국어", "ＡＢＣ"}) {
    EXPECT_TRUE(nonzero(embed_text_local_builtin(text)).empty()) << text;
    EXPECT_EQ(semantic::vector_blob(embed_text_local_builtin(text)), std::string(1024, '\0')) << text;
  }
}

TEST(LocalEmbedder, LowerCasingFollowsTheFullUnicodeMapping) {
  // Pairs that embed alike, and pairs that must not.
  const std::pair<std::string, std::string> same[] = {
      {"LOAN Interest", "loan interest"},
      {"\u212Aelvin", "kelvin"},                 // KELVIN SIGN lower-cases to k
      {"\u0130NTEREST", "i\u0307nterest"},       // capital I with dot: "i" and a combining dot
      {"abc合同def", "abc 合同 def"},            // scripts separate tokens
  };
  for (const auto& [a, b] : same) EXPECT_EQ(embed_text_local_builtin(a), embed_text_local_builtin(b)) << a;
  // The combining dot splits the word, so the loan keyword is not found.
  EXPECT_NE(embed_text_local_builtin("\u0130NTEREST"), embed_text_local_builtin("interest"));
  // Digits belong to words; a keyword with a hyphen still matches as a substring.
  EXPECT_NE(embed_text_local_builtin("sha256"), embed_text_local_builtin("sha 256"));
  EXPECT_NE(embed_text_local_builtin("time-barred"), embed_text_local_builtin("time barred"));
}

TEST(LocalEmbedder, LexiconHasItsFixedSize) {
  std::size_t n = 0, labor_dismissal = 0;
  for (const auto& c : semantic::concept_lexicon()) {
    n += c.keywords.size();
    for (auto k : c.keywords) labor_dismissal += c.name == "c_labor" && k == "解雇";
  }
  EXPECT_EQ(n, 386u);
  EXPECT_EQ(labor_dismissal, 2u);
}

// Texts meant to reach every rule: each keyword alone and in capitals, mixed
// legal text in several scripts, the class bounds, repeated grams, and bytes
// that are not UTF-8.
std::vector<std::string> generated_corpus() {
  std::vector<std::string> out;
  std::vector<std::string> pieces = {
      "合同", "违约金", "本院认为", "被告", "于2021年3月5日", "签订", "借款合同", "支付", "利息", "の", "契約書",
      "ライセンス", "々", "〇", "ゝゞ", "ァヺ", "ーヽヾ", "\u3004", "\u3006", "\u3040", "\u3096", "\u3097", "\u309C",
      "\u309F", "\u30A0", "\u30FB", "\u30FF", "\u33FF", "\u3400", "\u4DBF", "\u4DC0", "\u4E00", "\u9FFF", "\uA000",
      "Contract", "BREACH", "Late Fee", "late-fee", "LPR", "sha256", "md5sum", "x", "42", "Ab", "\u0130", "\u212A",
      "ΣΊΣΥΦΟΣ", "한국어", "ＡＢＣ", "１２３", "Ä", "é", "ß", "ﬁ", " ", "  ", "\n", "\t", "\u3000", "，", "。", "「",
      "」", "(", ")", "-", "_", "'", "\"", "合同合同合同", "法法法法", "aa aa aa", "\xff", "\xed\xa0\x80", "\xe5\x90"};
  for (const auto& c : semantic::concept_lexicon())
    for (auto k : c.keywords) {
      out.emplace_back(k);
      std::string upper(k);
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back("前文" + upper + "后文 " + upper + upper);
    }
  std::mt19937 rng(20240601);
  for (int i = 0; i < 1500; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    out.push_back(t);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += d[c >> 4], out += d[c & 15];
  return out;
}

// The engine embeds one text alone (embed_blob) and the texts of a range of
// blocks at once (embed_blobs, which the rebuild stores): both must give
// the application's bytes.
TEST(LocalEmbedder, EngineCopyGivesTheSameBytesOnAGeneratedCorpus) {
  const auto corpus = generated_corpus();
  std::string input;
  for (const auto& t : corpus) input += hex(t) + "\n";
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(R"(import sys
sys.path.insert(0, sys.argv[1])
from core.retrieval.semantic import embed_blob, embed_blobs
texts = [bytes.fromhex(line.strip()).decode("utf-8", "replace") for line in sys.stdin]
for one, together in zip(map(embed_blob, texts), embed_blobs(texts)):
    print(one.hex(), together.hex())
)").arg(testsupport::source_dir().string());
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto out = proc_util::collect(*child, input);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  std::istringstream lines(out->out);
  std::string line;
  std::size_t i = 0, differing = 0;
  while (std::getline(lines, line) && i < corpus.size()) {
    const std::string want = hex(semantic::vector_blob(embed_text_local_builtin(corpus[i])));
    if (line != want + " " + want && ++differing <= 5)
      ADD_FAILURE() << "text " << i << ": " << hex(corpus[i]) << "\n" << line;
    ++i;
  }
  EXPECT_EQ(i, corpus.size());
  EXPECT_EQ(differing, 0u);
}

}  // namespace
