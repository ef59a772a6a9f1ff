// The signed release manifest: its two records, their JSON forms, and the
// verification that turns an envelope from the service into a payload this
// program may act on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/config.h"
#include "updater/version.h"
#include "util/json.h"

namespace updater {

// The signed description of one release.
struct ReleaseManifestPayload {
  static constexpr bool kAllowArray = true;
  std::uint32_t v = 0;
  std::string platform;
  std::string version;
  std::string min_supported_version = default_min_version();
  std::string release_notes;
  std::vector<std::string> download_urls;
  std::uint64_t dmg_size_bytes = 0;  // size of the release archive
  std::string dmg_sha256;            // its SHA-256
  std::int64_t published_at = 0;

  util::OrderedJson to_json() const;
};
void read_record(util::RecordReader& r, ReleaseManifestPayload& p);

// The envelope the service returns and the front end hands back.
struct SignedReleaseManifest {
  static constexpr bool kAllowArray = true;
  std::string payload_b64;
  std::string signature_b64;
  std::string alg;
  std::string key_id;
  std::optional<ReleaseManifestPayload> payload;  // carried, never trusted

  util::OrderedJson to_json() const;
};
void read_record(util::RecordReader& r, SignedReleaseManifest& m);

// Checks the envelope against `config.public_key_hex` and answers the
// payload decoded from `payload_b64` with only its trimmed "https://"
// addresses and its digest trimmed and lowercased. Messages, in the order
// checked: "不支持的更新清单签名算法: {}", "更新清单负载 Base64 解码失败: {}",
// "更新清单签名 Base64 解码失败: {}", "Ed25519 签名长度异常（需 64 字节）",
// "内置公钥加载失败: {}", "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新",
// "更新清单 JSON 结构解析失败: {}", "更新包平台不匹配（当前需要 {}，收到 {}）",
// "更新清单缺少有效的 64 位 SHA-256 摘要", "更新清单未包含安全的 HTTPS 下载地址".
std::expected<ReleaseManifestPayload, std::string> verify_release_manifest(const SignedReleaseManifest& manifest,
                                                                           const UpdateConfig& config);

// The address, lowercased, holds one of the domestic mirror patterns.
bool is_domestic_mirror(std::string_view url);

// The trimmed entries that begin with "https://" exactly, in order.
std::vector<std::string> https_addresses(const std::vector<std::string>& urls);

}  // namespace updater
