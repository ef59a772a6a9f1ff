// Copying dropped files and folder trees into a case folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/case_folders.h"
#include "db/files.h"
#include "db/mirror_scan.h"
#include "db/staging.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

enum class Claim { Claimed, Taken, Failed };

// Creates the target empty and exclusively: an existing entry of any kind
// (a dangling link included) is taken, never written through.
Claim claim(const fs::path& target, std::error_code& ec) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return Claim::Claimed;
  }
  if (errno == EEXIST) return Claim::Taken;
  ec = std::error_code(errno, std::generic_category());
  return Claim::Failed;
}

std::string utf8_or(const std::string& bytes, std::string fallback) {
  return bytes.empty() || !util::is_valid_utf8(bytes) ? fallback : bytes;
}

enum class Placed { Copied, Same, Taken };

// Tries one name: copies into it when free, or compares with what is there.
Result<Placed> place(const fs::path& source, const fs::path& target, const std::string& name,
                     const std::optional<std::string>& digest) {
  std::error_code ec;
  Claim c = entry_exists(target) ? Claim::Taken : claim(target, ec);
  if (c == Claim::Claimed) {
    auto bytes = safe_copy_file_bytes(source, target);
    if (bytes) return Placed::Copied;
    fs::remove(target, ec);  // the empty claim
    return std::unexpected("复制文件到项目文件夹失败 (" + name + "): " + bytes.error().message());
  }
  if (c == Claim::Failed) return std::unexpected("复制文件到项目文件夹失败 (" + name + "): " + ec.message());
  if (digest && sha256_file_hex(target) == digest) return Placed::Same;
  return Placed::Taken;
}

// The walk of a dropped folder, and the folder the copy writes into, which
// the walk must never enter.
struct Walk {
  fs::path dest;
  bool copy = false;
  std::uint64_t* copied = nullptr;
  std::uint64_t* skipped = nullptr;
};

std::string shown(const fs::path& p) { return proc_util::clean_display_path(p); }

// Links inside a dropped folder are never followed nor copied: a link to
// /etc would otherwise bring the system's files into the case.
Status walk_tree(Walk& w, const fs::path& source, const fs::path& dest) {
  if (path_lies_within(w.dest, canonical_or_given(source)))
    return std::unexpected("拖入的文件夹包含要复制到的目标文件夹，不能复制到其自身内部：" + shown(source));
  std::error_code ec;
  if (w.copy) {
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected("创建子目录失败 " + shown(dest) + ": " + ec.message());
  }
  fs::directory_iterator it(source, ec);
  if (ec) {
    if (!w.copy) return {};  // the copy pass reports it
    return std::unexpected("读取拖入目录失败 " + shown(source) + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    if (!util::is_valid_utf8(name) || name.starts_with(".") || name == "__MACOSX") continue;
    std::error_code sec;
    const auto st = fs::symlink_status(entry, sec);
    if (sec) continue;
    Status done;
    if (fs::is_directory(st)) done = walk_tree(w, entry, dest / name);
    else if (fs::is_regular_file(st) && w.copy) done = copy_single_file_dedup(entry, dest, *w.copied, *w.skipped);
    if (!done) return done;
  }
  return {};
}

}  // namespace

Status copy_single_file_dedup(const fs::path& source, const fs::path& dest_folder, std::uint64_t& copied,
                              std::uint64_t& skipped) {
  const std::string raw = source.filename().native();
  if (raw.empty() || !util::is_valid_utf8(raw) || raw.starts_with(".")) return {};
  std::error_code ec;
  fs::create_directories(dest_folder, ec);
  if (ec) return std::unexpected("创建目标目录失败 " + shown(dest_folder) + ": " + ec.message());
  const auto digest = sha256_file_hex(source);

  auto placed = place(source, dest_folder / raw, raw, digest);
  if (!placed) return std::unexpected(placed.error());
  if (*placed != Placed::Taken) {
    ++(*placed == Placed::Copied ? copied : skipped);
    return {};
  }
  const std::string stem = utf8_or(source.stem().native(), "file");
  std::string ext = source.extension().native();
  ext = ext.size() > 1 && util::is_valid_utf8(ext) ? ext : "";
  for (int n = 2; n <= 999; ++n) {
    const std::string name = stem + "_" + std::to_string(n) + ext;
    placed = place(source, dest_folder / name, name, digest);
    if (!placed) return std::unexpected(placed.error());
    if (*placed != Placed::Taken) {
      ++(*placed == Placed::Copied ? copied : skipped);
      return {};
    }
  }
  return std::unexpected("项目文件夹中同名文件过多，无法保存 " + raw);
}

Status copy_tree_into_base_dir(const fs::path& source, const fs::path& dest, std::uint64_t& copied,
                               std::uint64_t& skipped) {
  std::error_code ec;
  fs::path dest_real = fs::weakly_canonical(fs::absolute(dest, ec), ec);
  if (ec) dest_real = dest;
  // A first pass reads only folders, so a refused tree leaves nothing behind.
  Walk check{comparable_path(dest_real), false, nullptr, nullptr};
  if (auto ok = walk_tree(check, source, dest); !ok) return ok;
  Walk copy{comparable_path(dest_real), true, &copied, &skipped};
  return walk_tree(copy, source, dest);
}

}  // namespace db
