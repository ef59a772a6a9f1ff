/*
 * Turns a stored relative path into a checked real path and, for supported images, into a data
 * URL. read_image_as_data_url always resolves the path first, and tests type and size before it
 * loads any bytes. Errors travel back as text, with those of the path check passed on unchanged.
 */
#include "media/page_image.h"

#include <system_error>

#include "db/case_folders.h"
#include "native_doc/file_bytes.h"
#include "util/crypto.h"
#include "util/numbers.h"
#include "util/text.h"

namespace media {

namespace fs = std::filesystem;

namespace {

// The MIME type of a lower-case extension, or nothing for other kinds.
std::optional<std::string_view> image_type(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// "Scan.JPG" gives "jpg". An extension that is not valid UTF-8 becomes empty, which keeps it out
// of the error message.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  return util::is_valid_utf8(ext) ? util::ascii_lower(ext) : std::string();
}

}  // namespace

std::expected<fs::path, std::string> resolve_vault_image_path(const fs::path& data_root, std::string_view rel_path) {
  const fs::path rel(rel_path);
  // Joining an absolute path to the root would discard the root, so it is refused beforehand.
  if (rel.is_absolute() || rel.has_root_path()) return std::unexpected(std::string("拒绝访问绝对路径图像"));
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return std::unexpected("无法定位卷宗根目录: " + ec.message());
  // Resolves links and ".." so that the containment test below judges the real target, not its
  // spelling.
  const fs::path image = fs::canonical(root / rel, ec);
  if (ec) return std::unexpected("原件扫描图不存在: " + std::string(rel_path));
  if (!db::path_lies_within(image, root)) return std::unexpected(std::string("安全拦截：拒绝越界访问卷宗目录外文件"));
  return image;
}

std::expected<std::string, std::string> read_image_as_data_url(const fs::path& data_root, std::string_view rel_path) {
  auto path = resolve_vault_image_path(data_root, rel_path);
  if (!path) return std::unexpected(path.error());
  // Taken from the resolved path, so a link a.png that leads to b.pdf is refused.
  const std::string ext = lower_extension(*path);
  const auto type = image_type(ext);
  if (!type) return std::unexpected("不支持的图像格式: ." + ext);

  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return std::unexpected("读取图像失败: " + ec.message());
  if (size > kMaxImageBytes)
    return std::unexpected("图像体积过大 (" + util::mebibytes_text(size) + " MB)");
  // The limit is passed on again because the file may have grown since its size was taken.
  auto bytes = native_doc::read_file_bytes(path->string(), kMaxImageBytes);
  if (!bytes) return std::unexpected("读取图像失败: " + bytes.error());
  return "data:" + std::string(*type) + ";base64," + util::base64_encode(*bytes);
}

}  // namespace media
