// Showing an item in the desktop file manager on Linux: the file manager's
// D-Bus ShowItems call, or xdg-open of the parent folder when no file manager
// answers it. Every path or URI is one argv element; none passes a shell.
#include <sys/stat.h>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "sidecar/model_probe.h"

namespace sidecar {
namespace {

// A file URI whose path keeps only unreserved bytes and "/" unescaped, so
// that no separator of the D-Bus tool's argument syntax (",", ":") survives.
std::string file_uri(const std::filesystem::path& absolute) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool show_items_over_dbus(const std::string& uri) {
  proc_util::Command cmd("dbus-send");
  cmd.args = {"--session",
              "--print-reply",
              "--reply-timeout=2000",
              "--dest=org.freedesktop.FileManager1",
              "/org/freedesktop/FileManager1",
              "org.freedesktop.FileManager1.ShowItems",
              "array:string:" + uri,
              "string:"};
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

std::expected<void, std::string> reveal_in_finder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("文件不存在: " + path);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path item = absolute.lexically_normal();
  if (!item.has_filename() && item.has_parent_path()) item = item.parent_path();  // "dir/" names dir
  if (show_items_over_dbus(file_uri(item))) return {};

  std::filesystem::path parent = item.parent_path();
  if (parent.empty()) parent = ".";
  proc_util::Command open("xdg-open");
  open.arg(parent.string());
  open.dies_with_program = false;  // the file manager is the user's, not ours
  auto child = proc_util::spawn(open);  // not waited for; reaped in the background
  if (!child) return std::unexpected("无法打开访达: " + child.error());
  return {};
}

}  // namespace sidecar
