/*
 * Reads and writes the JSON forms of the two manifest records and turns a signed envelope into a
 * payload the updater can act on. verify_release_manifest first gets the decoded bytes from
 * signed_payload_bytes, which checks the signature over them, and then parses those same bytes.
 * Platform, digest and addresses are checked after that, and the first failure ends the work with
 * its message. No state is kept between calls.
 */
#include "updater/manifest.h"

#include "auth/constants.h"
#include "updater/signature.h"
#include "util/crypto.h"
#include "util/text.h"

namespace updater {

void read_record(util::RecordReader& r, ReleaseManifestPayload& p) {
  r.required("v", p.v);
  r.required("platform", p.platform);
  r.required("version", p.version);
  r.optional_or("min_supported_version", p.min_supported_version);
  r.optional_or("release_notes", p.release_notes);
  r.optional_or("download_urls", p.download_urls);
  r.optional_or("dmg_size_bytes", p.dmg_size_bytes);
  r.required("dmg_sha256", p.dmg_sha256);
  r.optional_or("published_at", p.published_at);
}

util::OrderedJson ReleaseManifestPayload::to_json() const {
  return {{"v", v},
          {"platform", platform},
          {"version", version},
          {"min_supported_version", min_supported_version},
          {"release_notes", release_notes},
          {"download_urls", download_urls},
          {"dmg_size_bytes", dmg_size_bytes},
          {"dmg_sha256", dmg_sha256},
          {"published_at", published_at}};
}

void read_record(util::RecordReader& r, SignedReleaseManifest& m) {
  r.required("payload_b64", m.payload_b64);
  r.required("signature_b64", m.signature_b64);
  r.required("alg", m.alg);
  r.required("key_id", m.key_id);
  // Read so that it can be carried along; verify_release_manifest does not look at it and parses
  // payload_b64 instead.
  r.optional("payload", m.payload);
}

// The "payload" key is written even when the envelope carries none; its value is then null.
util::OrderedJson SignedReleaseManifest::to_json() const {
  return {{"payload_b64", payload_b64},
          {"signature_b64", signature_b64},
          {"alg", alg},
          {"key_id", key_id},
          {"payload", payload ? payload->to_json() : util::OrderedJson(nullptr)}};
}

std::vector<std::string> https_addresses(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    std::string t = util::trim(u);
    if (t.starts_with("https://")) out.push_back(std::move(t));
  }
  return out;
}

bool is_domestic_mirror(std::string_view url) {
  // Only the address is lowercased, so a pattern has to be lower case to match. It may match
  // anywhere in the text, the path included.
  const std::string lower = util::ascii_lower(url);
  for (auto pattern : auth::kDomesticMirrorPatterns)
    if (lower.find(pattern) != std::string::npos) return true;
  return false;
}

namespace {

// Case is ignored but blanks are not: "Ed25519" passes, " ed25519" fails on its length.
bool is_ed25519_name(std::string_view alg) {
  return alg.size() == 7 && util::ascii_lower(alg) == "ed25519";
}

// Steps 1 to 6: the bytes the maker signed, or why they are not trusted.
std::expected<std::string, std::string> signed_payload_bytes(const SignedReleaseManifest& m,
                                                             const UpdateConfig& config) {
  if (!is_ed25519_name(m.alg)) return std::unexpected("不支持的更新清单签名算法: " + m.alg);
  auto payload = util::base64_decode(util::trim(m.payload_b64));
  if (!payload) return std::unexpected("更新清单负载 Base64 解码失败: " + payload.error());
  auto signature = util::base64_decode(util::trim(m.signature_b64));
  if (!signature) return std::unexpected("更新清单签名 Base64 解码失败: " + signature.error());
  if (signature->size() != 64) return std::unexpected("Ed25519 签名长度异常（需 64 字节）");
  // Two answers in one: an error means the key could not be used, false means the signature does
  // not fit these bytes.
  auto good = ed25519_verify(config.public_key_hex, *payload, *signature);
  if (!good) return std::unexpected("内置公钥加载失败: " + good.error());
  if (!*good) return std::unexpected("更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
  // Hands back the very bytes that were verified, so the parser sees what was signed, not a
  // re-encoded copy.
  return std::move(*payload);
}

}  // namespace

std::expected<ReleaseManifestPayload, std::string> verify_release_manifest(const SignedReleaseManifest& manifest,
                                                                           const UpdateConfig& config) {
  auto bytes = signed_payload_bytes(manifest, config);
  if (!bytes) return std::unexpected(bytes.error());
  auto payload = util::parse_record<ReleaseManifestPayload>(*bytes);
  if (!payload) return std::unexpected("更新清单 JSON 结构解析失败: " + payload.error());
  // Blanks around the tag are ignored for the comparison only; the payload keeps its platform text
  // as received.
  if (util::trim(payload->platform) != auth::kPlatformTag)
    return std::unexpected("更新包平台不匹配（当前需要 " + std::string(auth::kPlatformTag) + "，收到 " +
                           payload->platform + "）");
  // This check trims a copy of its own, so a digest with blanks around it passes here and still
  // needs the trimming further down.
  if (!is_valid_sha256_hex(payload->dmg_sha256)) return std::unexpected("更新清单缺少有效的 64 位 SHA-256 摘要");
  payload->download_urls = https_addresses(payload->download_urls);
  if (payload->download_urls.empty()) return std::unexpected("更新清单未包含安全的 HTTPS 下载地址");
  // Lower case is the form util::to_hex produces, so the digest can be compared with a computed
  // one as plain text.
  payload->dmg_sha256 = util::ascii_lower(util::trim(payload->dmg_sha256));
  return std::move(*payload);
}

}  // namespace updater
