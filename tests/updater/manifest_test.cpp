/*
 * Checks how a signed release manifest is verified and read. The envelope carries the payload as
 * Base64 text with a signature over its exact bytes; verification decodes, checks the signature
 * against the configured key, and only then parses and cleans the payload that it returns. The
 * tests sign payloads with throwaway keys, damage one thing at a time and compare the start of the
 * message. The last test covers reading the envelope record itself, without any verification.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/manifest.h"
#include "updater_fixture.h"
#include "util/crypto.h"

namespace {

using updater::SignedReleaseManifest;
using updatertest::sign_payload;
using updatertest::sign_text;
using updatertest::TestSigner;

// Mixed case, so that a test can see the digest come back in lower case.
const std::string kSha = "AbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
const std::string kUrl = "https://dl.example.com/Tessorin.tar.gz";

struct Fixture {
  TestSigner signer;
  testsupport::TempDir dir;
  updater::UpdateConfig config = updatertest::test_config(signer, dir.path());
};

TEST(VerifyManifest, AcceptsTheSignedBytesAndSanitisesThePayload) {
  Fixture f;
  // Of the four addresses two remain. The padded one is trimmed, the http one and the one with a
  // capital HTTPS scheme are dropped, and the repeated one is kept, as duplicates are not merged.
  auto p = updatertest::payload_json("1.0.0", {" " + kUrl + " ", "http://plain.example.com/a", "HTTPS://caps.example.com/a",
                                               kUrl},
                                     " " + kSha + " ", 77);
  auto got = updater::verify_release_manifest(sign_payload(f.signer, p), f.config);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->download_urls, (std::vector<std::string>{kUrl, kUrl}));
  EXPECT_EQ(got->dmg_sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(got->version, "1.0.0");
  EXPECT_EQ(got->dmg_size_bytes, 77u);
  EXPECT_EQ(got->min_supported_version, "0.1.0");
}

TEST(VerifyManifest, RefusesEveryEnvelopeThatIsNotTheMakersExactSignedRelease) {
  Fixture f;
  TestSigner stranger;
  const auto good = updatertest::payload_json("1.0.0", {kUrl}, kSha);
  const std::string text = util::dump_compact(good);
  // Changes a copy and signs the result, so the signature is valid and the refusal must come from
  // the check of the payload itself.
  auto with = [&](auto change) {
    auto p = good;
    change(p);
    return sign_payload(f.signer, p);
  };
  auto tampered = sign_text(f.signer, text);
  tampered.payload_b64 = util::base64_encode(util::dump_pretty(good));  // same content, other spacing
  auto edited = sign_text(f.signer, text);
  std::string raised = text;
  raised.replace(raised.find("1.0.0"), 5, "9.0.0");
  edited.payload_b64 = util::base64_encode(raised);
  auto stray_bits = sign_text(f.signer, "A");
  // The encoding of "A" is "QQ==". "QR==" yields the same byte but leaves the unused bits
  // non-zero, so a strict decoder has to refuse it before the signature is looked at.
  stray_bits.payload_b64 = "QR==";
  auto short_sig = sign_text(f.signer, text);
  short_sig.signature_b64 = util::base64_encode(std::string(63, 'x'));
  auto bad_sig_b64 = sign_text(f.signer, text);
  bad_sig_b64.signature_b64 = "%%%%";
  auto bad_key_config = f.config;
  // One digit short of the 64 that a 32-byte Ed25519 key takes in hexadecimal.
  bad_key_config.public_key_hex.pop_back();

  struct Case { const char* name; SignedReleaseManifest m; updater::UpdateConfig config; std::string want; };
  // Each row fails at one step. The rows for bad JSON, a missing digest, the platform, the digest
  // length and the addresses carry valid signatures, since verification would otherwise stop
  // before it reached them.
  const Case cases[] = {
      {"alg with a leading space", sign_text(f.signer, text, " Ed25519"), f.config, "不支持的更新清单签名算法:  Ed25519"},
      {"other alg", sign_text(f.signer, text, "RSA"), f.config, "不支持的更新清单签名算法: RSA"},
      {"stray Base64 bits", stray_bits, f.config, "更新清单负载 Base64 解码失败: invalid Base64 trailing bits"},
      {"signature not Base64", bad_sig_b64, f.config, "更新清单签名 Base64 解码失败: invalid Base64 character"},
      {"short signature", short_sig, f.config, "Ed25519 签名长度异常（需 64 字节）"},
      {"63-digit key", sign_text(f.signer, text), bad_key_config,
       "内置公钥加载失败: public key must be 64 hexadecimal digits"},
      {"re-serialised payload", tampered, f.config, "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      {"edited payload", edited, f.config, "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      {"wrong key", sign_text(stranger, text), f.config, "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      {"not JSON", sign_text(f.signer, "not json"), f.config, "更新清单 JSON 结构解析失败: "},
      {"no digest", with([](util::Json& p) { p.erase("dmg_sha256"); }), f.config,
       "更新清单 JSON 结构解析失败: missing field `dmg_sha256`"},
      {"other platform", with([](util::Json& p) { p["platform"] = "macos-x86_64"; }), f.config,
       "更新包平台不匹配（当前需要 " + std::string(auth::kPlatformTag) + "，收到 macos-x86_64）"},
      {"63 digits", with([](util::Json& p) { p["dmg_sha256"] = std::string(63, 'a'); }), f.config,
       "更新清单缺少有效的 64 位 SHA-256 摘要"},
      {"65 digits", with([](util::Json& p) { p["dmg_sha256"] = std::string(65, 'a'); }), f.config,
       "更新清单缺少有效的 64 位 SHA-256 摘要"},
      {"http and capital HTTPS only",
       with([](util::Json& p) { p["download_urls"] = {"http://a.example.com/x", "HTTPS://b.example.com/x"}; }),
       f.config, "更新清单未包含安全的 HTTPS 下载地址"},
  };
  for (const auto& c : cases) {
    auto got = updater::verify_release_manifest(c.m, c.config);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.want)) << c.name << ": " << got.error();
  }
  // The algorithm name matches in any case but is not trimmed, as the row with the leading space
  // shows; the platform is trimmed.
  EXPECT_TRUE(updater::verify_release_manifest(sign_text(f.signer, text, "ED25519"), f.config).has_value());
  EXPECT_TRUE(updater::verify_release_manifest(
                  with([](util::Json& p) { p["platform"] = " " + std::string(auth::kPlatformTag) + " "; }), f.config)
                  .has_value());
}

TEST(VerifyManifest, BuiltInKeyRefusesAManifestSignedWithAnyOtherKey) {
  Fixture f;
  EXPECT_EQ(updater::built_in_public_key_hex().size(), 64u);
  auto m = sign_payload(f.signer, updatertest::payload_json("9.9.9", {kUrl}, kSha));
  updater::UpdateConfig built_in;
  built_in.public_key_hex = std::string(updater::built_in_public_key_hex());
  EXPECT_EQ(updater::verify_release_manifest(m, built_in).error(),
            "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
}

TEST(ManifestRecords, EnvelopeReadsObjectOrArrayAndRefusesAMalformedCopy) {
  // Unknown fields such as `extra` are dropped, and a missing payload is written back as null.
  auto obj = util::Json::parse(R"({"payload_b64":"e30=","signature_b64":"","alg":"Ed25519","key_id":"k","extra":1})");
  auto m = util::read_json_value<SignedReleaseManifest>(obj);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->to_json().dump(),
            R"({"payload_b64":"e30=","signature_b64":"","alg":"Ed25519","key_id":"k","payload":null})");
  // The same record as a bare array, with the fields found by position; a null minimum falls back
  // to 0.1.0.
  auto arr = util::Json::parse(
      R"(["e30=","","Ed25519","k",[1,"p","2.0.0",null,null,null,null,"ab",null]])");
  auto a = util::read_json_value<SignedReleaseManifest>(arr);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(a->payload.has_value());
  EXPECT_EQ(a->payload->version, "2.0.0");
  EXPECT_EQ(a->payload->min_supported_version, "0.1.0");
  auto bad = obj;
  // The payload copy may be absent, but once present it must be complete, or the whole envelope is
  // refused.
  bad["payload"] = {{"v", 1}, {"platform", "p"}};
  EXPECT_FALSE(util::read_json_value<SignedReleaseManifest>(bad).has_value());
  auto no_key_id = obj;
  no_key_id.erase("key_id");
  EXPECT_FALSE(util::read_json_value<SignedReleaseManifest>(no_key_id).has_value());
}

}  // namespace
