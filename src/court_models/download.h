// One resumable, verified download of a court model file: sources tried in
// order, the bytes in transit kept in "<destination>.part", the file renamed
// onto its destination only once its SHA-256 digest matched.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_handle.h"

namespace court_models {

// The failure text of a download stopped by the cancel flag.
inline constexpr const char* kCancelled = "CANCELLED";

struct DownloadItem {
  std::vector<std::string> sources;  // tried in this order
  std::filesystem::path destination;
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, compared ignoring ASCII case
  std::string stage;   // event stage while the bytes come in
  std::string label;   // shown to the user
};

// Makes `destination` the verified file. A destination already of the right
// size and digest succeeds at once without an event. Otherwise each source
// in turn resumes from the partial file (Range from its length; a 200 answer
// starts it again, any other status moves on) until the partial file holds
// `size` bytes, which are then verified ("verifying" event) and renamed into
// place; a digest mismatch deletes the partial file and moves on.
// Progress events count `bytes_before` (items done earlier in the run) out of
// `total`. Fails with "CANCELLED" when `cancel` is set (the partial file is
// kept), with the last source's failure when every source failed, or at once
// when the disk refuses a write or a file operation fails.
std::expected<void, std::string> download_with_resume_and_verify(const DownloadItem& item, std::uint64_t bytes_before,
                                                                  std::uint64_t total, const std::atomic<bool>& cancel,
                                                                  state::AppHandle& handle);

// The file's SHA-256 as 64 lowercase hexadecimal digits. Errors:
// "无法打开下载文件校验: {}", "读取文件校验失败: {}".
std::expected<std::string, std::string> compute_file_sha256(const std::filesystem::path& path);

}  // namespace court_models
