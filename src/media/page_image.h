// Page images of the vault: a stored relative image path resolved safely
// under the data root, and an image read as a data URL for the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace media {

// The largest image read into a data URL.
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;

// The canonical path of the image `rel_path` names under the data root.
// ".." steps are allowed as long as the result lies inside the root, links
// included. Failure: "拒绝访问绝对路径图像", "无法定位卷宗根目录: {error}",
// "原件扫描图不存在: {rel_path}" (missing, broken link, no permission) or
// "安全拦截：拒绝越界访问卷宗目录外文件".
std::expected<std::filesystem::path, std::string> resolve_vault_image_path(const std::filesystem::path& data_root,
                                                                           std::string_view rel_path);

// "data:{type};base64,{bytes}" for a png, jpg/jpeg or webp file (extension
// in any case). Failure: the messages of resolve_vault_image_path,
// "不支持的图像格式: .{ext}", "图像体积过大 ({:.1} MB)" for a file over
// kMaxImageBytes (refused before it is read) or "读取图像失败: {error}".
std::expected<std::string, std::string> read_image_as_data_url(const std::filesystem::path& data_root,
                                                               std::string_view rel_path);

}  // namespace media
