#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <ctime>

#include "support/sanitizers.h"
#include "support/scripted_engine.h"
#include "support/secret_echo.h"
#include "util/crypto.h"
#include "util/secret_mask.h"

namespace {

using util::Json;

const std::string kMarker(util::kSecretMarker);

struct EncodedCase {
  std::string name, key, text, want;
};

// Base64 (Base64url when `url`) of before + key + after in lines of `width`
// characters ended by `eol` (one line for 0), and the same text with the
// characters that encode the key alone masked (those whose six bits all come
// from it), with the line breaks among them.
EncodedCase base64_case(std::string name, const std::string& before, const std::string& key, const std::string& after,
                        std::size_t width, const std::string& eol, bool url = false) {
  std::string b64 = util::base64_encode(before + key + after);
  if (url)
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const std::size_t from = (8 * before.size() + 5) / 6, to = 8 * (before.size() + key.size()) / 6;
  EncodedCase c{std::move(name), key, "", ""};
  for (std::size_t i = 0; i < b64.size(); ++i) {
    if (width > 0 && i > 0 && i % width == 0) {
      c.text += eol;
      if (i <= from || i >= to) c.want += eol;
    }
    c.text += b64[i];
    if (i < from || i >= to) c.want += b64[i];
    if (i == from) c.want += kMarker;
  }
  return c;
}

// The key that leaked when echoed with only its "/" percent-encoded (as some
// HTTP libraries write paths), in every encoding an endpoint or a program
// echoes it in, and texts that must stay. The engine's masker is held to the
// same table.
std::vector<EncodedCase> encoded_key_cases() {
  const std::string k = testsupport::kSlashKey;  // Ab3/Kq9+Zt6Wm2/Rp8Ln4=
  const std::string m = kMarker;
  const std::string cjk = "密钥Ab3/Kq9+Zt";
  std::vector<EncodedCase> cases = {
      {"as it is", k, "key " + k + ".", "key " + m + "."},
      {"twice, glued", k, k + k, m + m},
      {"only / percent-encoded", k, "GET /v1/models/Ab3%2FKq9+Zt6Wm2%2FRp8Ln4= 404", "GET /v1/models/" + m + " 404"},
      {"percent-encoded, lower-case digits", k, "?k=Ab3%2fKq9%2bZt6Wm2%2fRp8Ln4%3d&x=1", "?k=" + m + "&x=1"},
      {"double percent-encoding", k, "?k=Ab3%252FKq9%252BZt6Wm2%252FRp8Ln4%253D&x", "?k=" + m + "&x"},
      {"JSON \\u escapes", k, R"({"k":"Ab3\u002FKq9\u002bZt6Wm2\u002FRp8Ln4\u003D"})", R"({"k":")" + m + R"("})"},
      {"JSON \\/", k, R"("Ab3\/Kq9+Zt6Wm2\/Rp8Ln4=")", "\"" + m + "\""},
      {"JSON-escaped twice", k, R"("Ab3\\/Kq9+Zt6Wm2\\u002FRp8Ln4=")", "\"" + m + "\""},
      {"HTML decimal references", k, "<p>Ab3&#47;Kq9&#43;Zt6Wm2&#47;Rp8Ln4&#61;</p>", "<p>" + m + "</p>"},
      {"HTML hexadecimal references", k, "<p>Ab3&#x2F;Kq9+Zt6Wm2&#X2f;Rp8Ln4=</p>", "<p>" + m + "</p>"},
      {"HTML named references", k, "Ab3&sol;Kq9&plus;Zt6Wm2&sol;Rp8Ln4&equals;", m},
      {"mixed", k, "[Ab3%2FKq9\\u002BZt6Wm2&#x2F;Rp8Ln4%253D]", "[" + m + "]"},
      {"HTML reference percent-encoded", k, "Ab3%26%2347%3BKq9+Zt6Wm2/Rp8Ln4=", m},
      {"escapes beside the key stay", k, "%41Ab3%2FKq9+Zt6Wm2/Rp8Ln4=&#66;\\u0043", "%41" + m + "&#66;\\u0043"},
      {"broken by a line break", k, "Ab3/Kq9+Zt6\r\nWm2/Rp8Ln4=", m},
      {"non-ASCII key percent-encoded", cjk, "q=%E5%AF%86%E9%92%A5Ab3%2FKq9%2BZt!", "q=" + m + "!"},
      {"non-ASCII key as \\u escapes", cjk, R"("\u5bc6\u94A5Ab3\/Kq9+Zt")", "\"" + m + "\""},
      {"non-ASCII key as HTML references", cjk, "&#23494;&#x94A5;Ab3/Kq9+Zt", m},
      {"another key stays", k, "Ab3%2FKq9+Zt6Wm2%2FRp8Ln5= Ab3/Kq9+Zt6Wm2/Rp8Ln5=",
       "Ab3%2FKq9+Zt6Wm2%2FRp8Ln5= Ab3/Kq9+Zt6Wm2/Rp8Ln5="},
      {"broken escapes stay", k, "Ab3%2GKq9+Zt6Wm2/Rp8Ln4= Ab3&slash;Kq9+Zt6Wm2/Rp8Ln4=",
       "Ab3%2GKq9+Zt6Wm2/Rp8Ln4= Ab3&slash;Kq9+Zt6Wm2/Rp8Ln4="},
      {"a surrogate alone stays", k, "Ab3\\uD800Kq9+Zt6Wm2/Rp8Ln4=", "Ab3\\uD800Kq9+Zt6Wm2/Rp8Ln4="},
      // Forms whose readers read the key that the maskers did not read.
      {"HTML references with leading zeros", k, "Ab3&#00000047;Kq9&#x000002B;Zt6Wm2&#0000000000000047;Rp8Ln4=", m},
      {"HTML numeric references without semicolons", k, "<b>Ab3&#47Kq9&#x2BZt6Wm2&#47Rp8Ln4&#61</b>",
       "<b>" + m + "</b>"},
      {"\\x escapes", k, R"('Ab3\x2fKq9\x2BZt6Wm2\x2FRp8Ln4\x3d')", "'" + m + "'"},
      {"\\U escapes", k, R"(Ab3\U0000002FKq9+Zt6Wm2\U0000002fRp8Ln4=)", m},
      {"five levels of percent-encoding", k, "?k=Ab3%252525252FKq9%252525252BZt6Wm2%252525252FRp8Ln4%252525253D&x",
       "?k=" + m + "&x"},
      {"\\x escape percent-encoded", k, "Ab3%5Cx2FKq9+Zt6Wm2/Rp8Ln4=", m},
      {"broken by a line break and indentation", k, "{\n  \"k\": \"Ab3/Kq9+Zt6\n          Wm2/Rp8Ln4=\"\n}",
       "{\n  \"k\": \"" + m + "\"\n}"},
      {"zero-width characters inside", k, "k=Ab3/Kq9\u200b+Zt6Wm2/\u2060Rp8Ln4\ufeff=.", "k=" + m + "."},
      {"+ written as a space, as form decoding does", k, "key=Ab3/Kq9 Zt6Wm2/Rp8Ln4=&x", "key=" + m + "&x"},
      {"non-ASCII key as \\x bytes", cjk, R"(b'\xe5\xaf\x86\xe9\x92\xa5Ab3/Kq9+Zt')", "b'" + m + "'"},
      {"HTML reads every digit of a reference", k, "Ab3&#479Kq9+Zt6Wm2/Rp8Ln4=", "Ab3&#479Kq9+Zt6Wm2/Rp8Ln4="},
      {"a gap of more than 64 spaces ends the run", k, "Ab3/Kq9+Zt6" + std::string(65, ' ') + "Wm2/Rp8Ln4=",
       "Ab3/Kq9+Zt6" + std::string(65, ' ') + "Wm2/Rp8Ln4="},
  };
  cases.push_back(
      base64_case("Base64 wrapped at 64 columns", R"({"model":"vision-1","api_key":")", k, R"("})", 64, "\n"));
  cases.push_back(base64_case("Base64 wrapped at 76 columns", R"({"error":{"message":"invalid api key: )", k, R"("}})",
                              76, "\r\n"));
  cases.push_back(base64_case("Base64url", "token=", k, "&x", 0, "", true));
  cases.push_back(base64_case("Base64 at offset 1", "Bearer ", k, "", 0, ""));
  return cases;
}

TEST(SecretMask, KeyInEveryEncodingIsMaskedWhole) {
  for (const auto& c : encoded_key_cases())
    EXPECT_EQ(util::mask_secrets(c.text, std::vector<std::string>{c.key}), c.want) << c.name;
}

// The engine masks its output as the application does, each text also when
// written in two pieces, at every point.
TEST(SecretMask, EngineMasksEveryEncodingAlsoSplitAcrossTwoWrites) {
  const auto cases = encoded_key_cases();
  Json input = Json::array();
  for (const auto& c : cases) input.push_back({{"key", c.key}, {"text", c.text}});
  const std::string engine_masks = R"(
import io, json
from core.basics import secret_mask
out = []
for case in json.load(sys.stdin):
    once = secret_mask.mask_secrets(case["text"], [case["key"]])
    secret_mask._held[:] = [case["key"]]
    text, split = case["text"], []
    for i in range(len(text) + 1):
        sink = io.StringIO()
        stream = secret_mask._MaskingStream(sink)
        stream.write(text[:i])
        stream.write(text[i:])
        stream.flush()
        split.append(sink.getvalue())
    out.append({"once": once, "split": sorted(set(split))})
sys.stdout.write(json.dumps(out))
)";
  auto got = util::parse_json_strict(testsupport::run_python(engine_masks, {}, input.dump()));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*got)[i]["once"], cases[i].want) << cases[i].name;
    EXPECT_EQ((*got)[i]["split"], Json::array({cases[i].want})) << cases[i].name;
  }
}

// Texts of about `size` bytes that end in the key (kSlashKey) and make a
// masker read many escapes, many runs of skipped characters, or one escape
// nested or padded as long as the text, which stands for the key's first
// "/".
std::vector<std::pair<std::string, std::string>> hostile_texts(std::size_t size, const std::string& key) {
  auto repeated = [&](const std::string& unit) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  const std::string before = key.substr(0, key.find('/')), after = key.substr(key.find('/') + 1);
  return {{"%2F", repeated("%2F") + key},
          {"&#0000047;", repeated("&#0000047;") + key},
          {"words", repeated("a ") + key},
          {"zero-width characters", repeated("a\u200b") + key},
          {"percent-encoding nested as deep as the text", before + "%" + repeated("25") + "2F" + after},
          {"a reference padded with zeros", before + "&#" + repeated("0") + "47;" + after}};
}

// Processor seconds of the best of three maskings of each text by the
// application's masker; each must end masked. The allocator keeps freed
// memory for the next run instead of handing it back, so that page faults
// do not weigh on the larger texts alone.
std::vector<double> application_seconds(const std::vector<std::string>& texts, const std::string& key) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<double> seconds;
  for (const auto& text : texts) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const std::clock_t start = std::clock();
      const std::string masked = util::mask_secrets(text, std::vector<std::string>{key});
      best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
      EXPECT_TRUE(masked.ends_with(kMarker)) << text.substr(0, 40);
    }
    seconds.push_back(best);
  }
  return seconds;
}

// The same for the engine's masker.
std::vector<double> engine_seconds(const std::vector<std::string>& texts, const std::string& key) {
  auto seconds = util::parse_json_strict(testsupport::run_python(R"(
import json, time
from core.basics import secret_mask
args = json.load(sys.stdin)
out = []
for text in args["texts"]:
    best = 1e9
    for _ in range(3):
        start = time.process_time()
        masked = secret_mask.mask_secrets(text, [args["key"]])
        best = min(best, time.process_time() - start)
        if not masked.endswith("[REDACTED]"):
            sys.exit("unmasked: " + text[:40])
    out.append(best)
sys.stdout.write(json.dumps(out))
)",
                                                                 {}, Json{{"key", key}, {"texts", texts}}.dump()));
  EXPECT_TRUE(seconds) << seconds.error();
  return seconds ? seconds->get<std::vector<double>>() : std::vector<double>(texts.size(), 0.0);
}

// Escapes nested or padded without bound and runs of white space are each
// read in one pass: 4 times the text takes about 4 times as long, in both
// maskers (reading the text again per level of nesting or per run would take
// 16 times or worse). Processor time, the best of three, with a generous
// factor: texts of a few MiB no longer fit in the caches, whose misses add
// to the time.
TEST(SecretMask, MaskingCostGrowsLinearlyWithTheText) {
  const std::string key = testsupport::kSlashKey;
  using Seconds = std::vector<double> (*)(const std::vector<std::string>&, const std::string&);
  const struct {
    std::string masker;
    std::size_t size;
    Seconds seconds;
  } maskers[] = {{"application", 1 << 18, application_seconds}, {"engine", 1 << 17, engine_seconds}};
  for (const auto& m : maskers) {
    if (m.masker == "application" && testsupport::kSanitized) continue;  // its allocator maps memory its own way
    std::vector<std::string> names, small, large;
    for (auto& [name, text] : hostile_texts(m.size, key)) names.push_back(name), small.push_back(std::move(text));
    for (auto& named : hostile_texts(4 * m.size, key)) large.push_back(std::move(named.second));
    const auto once = m.seconds(small, key), four_times = m.seconds(large, key);
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_LT(four_times[i], 10 * once[i] + 0.02)
          << m.masker << ", " << names[i] << ": " << once[i] << " s, then " << four_times[i] << " s";
  }
}

// The named character references undone are those of HTML that stand for one
// ASCII character, as the engine reads them.
TEST(SecretMask, NamedReferencesAreHtmlsAsciiOnes) {
  auto names = util::parse_json_strict(testsupport::run_python(R"(
import json
from html.entities import html5
sys.stdout.write(json.dumps({k[:-1]: v for k, v in html5.items() if k.endswith(";")}))
)"));
  ASSERT_TRUE(names) << names.error();
  std::size_t ascii = 0;
  for (auto it = names->begin(); it != names->end(); ++it) {
    const std::string value = it.value();
    const bool one_ascii = value.size() == 1 && static_cast<unsigned char>(value[0]) < 0x80;
    ascii += one_ascii;
    const std::string secret = "abcdefg" + value + "h";
    EXPECT_EQ(util::mask_secrets("abcdefg&" + it.key() + ";h", std::vector<std::string>{secret}),
              one_ascii ? kMarker : "abcdefg&" + it.key() + ";h")
        << it.key();
  }
  EXPECT_GT(ascii, 40u);
}

TEST(SecretMask, MasksEveryOccurrenceOfLongEnoughSecrets) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"any shape, every occurrence", "a=Zx9-Q.w_8 b=Zx9-Q.w_8", {"Zx9-Q.w_8"}, "a=[REDACTED] b=[REDACTED]"},
      {"trimmed before use", "key QwErTy123456 end", {"  QwErTy123456\n"}, "key [REDACTED] end"},
      {"shorter than 8 stays", "pin 1234567 stays", {"1234567"}, "pin 1234567 stays"},
      {"8 characters are masked", "pin 12345678.", {"12345678"}, "pin [REDACTED]."},
      {"8 characters, not bytes", "键值键值键值键", {"键值键值键值键"}, "键值键值键值键"},
      {"a key holding another goes whole", "AAAAAAAAxyz1 AAAAAAAA", {"AAAAAAAA", "AAAAAAAAxyz1"},
       "[REDACTED] [REDACTED]"},
      {"empty and blank secrets are ignored", "nothing here", {"", "   "}, "nothing here"},
      {"no secret, text unchanged", "plain", {}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::mask_secrets(c.text, c.secrets), c.want) << c.name;
  EXPECT_EQ(util::mask_secrets("k=abcdefgh1", std::vector<std::string>{"abcdefgh1"}, "••••"), "k=••••");
}

TEST(SecretMask, SecretMemberNames) {
  for (const char* name : {"api_key", "apiKey", "key", "KEY", "custom_api_key", "access_token", "refreshToken",
                           "client_secret", "credential", "Credentials", "password", "Authorization"})
    EXPECT_TRUE(util::is_secret_member_name(name)) << name;
  for (const char* name : {"input_tokens", "output_tokens", "total_tokens", "base_url", "model", "note"})
    EXPECT_FALSE(util::is_secret_member_name(name)) << name;
}

TEST(SecretMask, SecretValuesOfAnEngineConfiguration) {
  Json config = {{"asr", {{"api_key", "asr-key-0001"}, {"base_url", "http://127.0.0.1:9/v1"}}},
                 {"case_id", "c1-long-identifier"},
                 {"options", {{"max_tokens", 8192}, {"thinking", "disabled"}}},
                 {"profiles", {{{"token", " tok-abcdefgh "}}, {{"token", "tok-abcdefgh"}}, {{"token", "short"}}}},
                 {"vlm", {{"api_key", "vlm-key-0002"}, {"model", "vision-model-name"}}}};
  EXPECT_EQ(util::secret_values(config), (std::vector<std::string>{"asr-key-0001", "tok-abcdefgh", "vlm-key-0002"}));
  EXPECT_EQ(util::secret_values_in_text(config.dump()), util::secret_values(config));
  EXPECT_TRUE(util::secret_values_in_text("not json").empty());
}

TEST(SecretMask, HeldSecretsAreRememberedOnce) {
  util::hold_secret("held-secret-0001");
  util::hold_secret(" held-secret-0001 ");
  util::hold_secret("tiny");
  auto held = util::held_secrets();
  EXPECT_EQ(std::count(held.begin(), held.end(), "held-secret-0001"), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), "tiny"), 0);
}

}  // namespace
