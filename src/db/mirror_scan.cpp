/*
 * Turns a folder tree into a map from relative path to size and whole-second time, and stores such
 * a map as the JSON baseline, so that comparing two FileStat values tells whether a file changed.
 * The copy carries the source's time over for the same reason: a fresh copy then compares equal to
 * its source. The scan leaves many entries out without a trace, so a path missing from the map may
 * still be occupied on disk, which is what entry_exists is for.
 */
#include "db/mirror_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "db/case_folders.h"
#include "db/files.h"
#include "proc_util/python.h"
#include "util/json.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// Compares whole names, letter case included, for files and folders alike: a folder called "work"
// hides everything below it.
bool is_skipped_name(const std::string& name) {
  static const std::array<std::string_view, 9> kSkip = {
      ".DS_Store", "Thumbs.db", kMirrorBaselineName, "work", ".git", "_pages", "__pycache__", "泰索林交付", "_分类工作"};
  for (auto s : kSkip)
    if (name == s) return true;
  return name.size() >= 2 && name.starts_with("~$");
}

// 1.9 s becomes 1, and a time before the epoch becomes 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t whole_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A pair [size, seconds] of non-negative JSON integers.
std::optional<FileStat> read_pair(const util::Json& v) {
  // [10, 100] is accepted; [10], [10, -1] and [10, 1.5] are not, and one refused pair makes
  // read_mirror_baseline drop the whole file.
  if (!v.is_array() || v.size() != 2) return std::nullopt;
  std::uint64_t out[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& n = v[i];
    if (n.is_number_unsigned()) out[i] = n.get<std::uint64_t>();
    else if (n.is_number_integer() && n.get<std::int64_t>() >= 0) out[i] = static_cast<std::uint64_t>(n.get<std::int64_t>());
    else return std::nullopt;
  }
  return FileStat{out[0], out[1]};
}

}  // namespace

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> mirror_rel_text(const fs::path& root, const fs::path& path) {
  if (!path_lies_within(path, root)) return std::nullopt;
  // lexically_relative compares path text only, so both sides must first be brought to the same
  // form.
  const fs::path rel = comparable_path(path).lexically_relative(comparable_path(root));
  std::string text = util::from_utf8_lossy(rel.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The recursion passes `root` on unchanged, so keys stay relative to the top of the tree. Both
// outputs are added to, not reset; a caller wanting a fresh result starts with an empty map and
// zero.
void collect_mirror_tree_stats(const fs::path& root, const fs::path& folder, FileStatsMap& stats,
                               std::uint64_t& cloud_only) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    const std::string name = p.filename().native();
    if (!util::is_valid_utf8(name) || is_skipped_name(name)) continue;
    // Must come before the hidden test: stub names begin with a dot and would otherwise be dropped
    // without being counted.
    if (unwrap_icloud_stub_filename(name)) {
      ++cloud_only;
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const bool hidden = name.starts_with(".");
    if (S_ISDIR(st.st_mode)) {
      if (!hidden) collect_mirror_tree_stats(root, p, stats, cloud_only);
    } else if (S_ISREG(st.st_mode)) {
      if (hidden) continue;
      // No dataless flag here; a cloud drive's placeholder is a file of a
      // page or more with no blocks on the disk.
      if (st.st_size > 4095 && st.st_blocks == 0) {
        // A file of 4096 bytes with no blocks is counted here; one of 100 bytes with no blocks is
        // kept as an ordinary file.
        ++cloud_only;
        continue;
      }
      auto rel = mirror_rel_text(root, p);
      if (!rel) continue;
      stats[*rel] = FileStat{static_cast<std::uint64_t>(st.st_size), whole_seconds(st)};
    }
  }
}

// Each shape error returns an empty baseline, not the part read so far, so callers see the full
// record or none. With an empty one the status counts every scanned mirror file as unsynced. A
// missing `files` key is no error and just leaves that map empty.
MirrorBaseline read_mirror_baseline(const fs::path& mirror_root) {
  std::ifstream in(mirror_root / kMirrorBaselineName, std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (in.bad() || !util::is_valid_utf8(text)) return {};
  auto doc = util::parse_json_strict(text);
  if (!doc || !doc->is_object()) return {};
  MirrorBaseline out;
  if (auto files = doc->find("files"); files != doc->end()) {
    if (!files->is_object()) return {};
    for (auto it = files->begin(); it != files->end(); ++it) {
      auto pair = read_pair(it.value());
      if (!pair) return {};
      out.files[it.key()] = *pair;
    }
  }
  if (auto started = doc->find("started_in_mirror"); started != doc->end()) {
    if (!started->is_array()) return {};
    for (const auto& rel : *started) {
      if (!rel.is_string()) return {};
      out.started_in_mirror.insert(rel.get<std::string>());
    }
  }
  return out;
}

FileStatsMap load_mirror_baseline(const fs::path& mirror_root) { return read_mirror_baseline(mirror_root).files; }

void save_mirror_baseline(const fs::path& mirror_root, const FileStatsMap& files,
                          const std::set<std::string>& started_in_mirror) {
  util::Json map = util::Json::object();
  for (const auto& [rel, stat] : files) map[rel] = util::Json::array({stat.size, stat.mtime});
  util::Json doc = {{"files", map}};
  if (!started_in_mirror.empty()) doc["started_in_mirror"] = started_in_mirror;
  std::string text = util::dump_pretty(doc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::ofstream out(mirror_root / kMirrorBaselineName, std::ios::binary | std::ios::trunc);
  out << text;
}

Result<std::uint64_t> copy_preserving_mtime(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path parent = to.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected("创建目标子目录失败 " + proc_util::clean_display_path(parent) + ": " + ec.message());
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  std::uint64_t bytes = 0;
  if (!ec) bytes = fs::file_size(to, ec);
  if (ec)
    return std::unexpected("复制文件失败 " + proc_util::clean_display_path(from) + " -> " +
                           proc_util::clean_display_path(to) + ": " + ec.message());
  // The time is set after the copy because writing the target gives it a new one; UTIME_OMIT
  // leaves the access time alone. Without this step the mirror's copy would differ from the
  // project file in the next scan, and sync_one_into would copy it again.
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      (void)::futimens(fd, times);
      ::close(fd);
    }
  }
  return bytes;
}

fs::path unique_conflict_path(const fs::path& path, std::string_view label) {
  // A bare file name has no parent, so "." keeps the candidates in the current folder.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string stem = path.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "file";
  std::string ext = path.extension().native();
  // An extension of just "." counts as none: "notes." with label L gives "notes_L". "report.pdf"
  // gives "report_L.pdf", then "report_L_1.pdf".
  if (ext.size() <= 1 || !util::is_valid_utf8(ext)) ext.clear();
  auto free = [](const fs::path& p) { return !entry_exists(p); };
  const std::string base = stem + "_" + std::string(label);
  fs::path candidate = folder / (base + ext);
  if (free(candidate)) return candidate;
  for (int n = 1; n <= 999; ++n) {
    candidate = folder / (base + "_" + std::to_string(n) + ext);
    if (free(candidate)) return candidate;
  }
  fs::path last = path;
  last.replace_extension(std::string(label) + ".bak");
  return last;
}

}  // namespace db
