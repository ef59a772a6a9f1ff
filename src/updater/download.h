// The release download: the mirror order and the streamed, hashed download
// of the release archive from the first mirror that delivers the signed
// digest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_handle.h"

namespace updater {

// Largest release archive taken, announced or received.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{4} << 30;

// The trimmed "https://" addresses, those whose domestic-mirror answer
// equals `prefer_domestic` first, each group in manifest order. With the
// data-residency lock only domestic addresses stay. Errors:
// "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像" (lock, none domestic),
// "未找到可用的 HTTPS 更新镜像地址" (no address).
std::expected<std::vector<std::string>, std::string> order_mirrors(const std::vector<std::string>& urls,
                                                                   bool prefer_domestic, bool domestic_only);

struct ArchiveDownload {
  std::vector<std::string> mirrors;  // tried in this order
  std::string sha256;                // lowercase hex, the signed digest
  std::uint64_t manifest_size = 0;   // feeds progress only
  std::filesystem::path image;       // the verified archive ends here
  std::string ca_file;               // empty: the system's authorities
};

// Downloads each mirror in turn into "<image>.part" while hashing it and
// emitting "downloading" and "verifying" events; the first whose digest
// matches is renamed onto `image`. A failed mirror leaves no part file and
// adds "镜像 #n ..." to the list that the final failure
// "更新包下载或完整性校验失败：{}" joins with "；". Fails at once with
// "创建下载客户端失败: {}", "创建临时安装包文件失败: {}" or
// "移动已完成安装包失败: {}".
std::expected<void, std::string> stream_download_dmg_with_sha256(const ArchiveDownload& job,
                                                                 state::AppHandle& handle);

}  // namespace updater
