/*
 * Builds file names for an archive folder and finds one that is free. A shared search walks a
 * fixed series of candidates and leaves the test of each to its caller: one caller only looks at
 * the disk, the other creates the file as its claim. The first cleans the stem itself, while the
 * second and the matcher that recognises names of the series take it as already cleaned. Nothing
 * is remembered between calls, so the folder's contents decide which numbered name comes next.
 */
#include "court_env/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "db/repair.h"
#include "proc_util/process.h"
#include "util/ids.h"
#include "util/text.h"

namespace court_env {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemChars = 72;
constexpr int kLastNumber = 999;
// Random names past the numbered ones; a clash of 8 hex digits is rare, a
// run of them means something else is wrong.
constexpr int kRandomTries = 16;

// The result is a view into the caller's text and must not outlive it. "..docx" becomes "docx",
// because numbered() and random_name() add the dot themselves.
std::string_view clean_ext(std::string_view ext) {
  while (ext.starts_with('.')) ext.remove_prefix(1);
  return ext;
}

// The first candidate carries no number: for stem "a" and extension "md", 1 gives "a.md" and 2
// gives "a_2.md".
std::string numbered(std::string_view stem, int n, std::string_view ext) {
  std::string name(stem);
  if (n > 1) name.append("_").append(std::to_string(n));
  return name.append(".").append(ext);
}

std::string random_name(std::string_view stem, std::string_view ext) {
  return std::string(stem) + "_" + util::uuid_v4_hex().substr(0, 8) + "." + std::string(ext);
}

// Tries the names in order; `attempt` answers true for a name it may take,
// false for a taken one, or an errno.
template <class Attempt>
std::expected<fs::path, NameError> pick(const fs::path& dir, std::string_view stem, std::string_view ext,
                                        Attempt&& attempt) {
  // An errno ends the whole search at once and is reported with the candidate's path; only a plain
  // "taken" moves on to the next name.
  auto try_name = [&](const std::string& name) -> std::expected<bool, NameError> {
    fs::path p = dir / name;
    std::expected<bool, int> r = attempt(p);
    if (!r) return std::unexpected(NameError{p, proc_util::errno_text(r.error())});
    return *r;
  };
  for (int n = 1; n <= kLastNumber; ++n) {
    std::string name = numbered(stem, n, ext);
    auto r = try_name(name);
    if (!r) return std::unexpected(r.error());
    if (*r) return dir / name;
  }
  for (int i = 0; i < kRandomTries; ++i) {
    std::string name = random_name(stem, ext);
    auto r = try_name(name);
    if (!r) return std::unexpected(r.error());
    if (*r) return dir / name;
  }
  // All 999 numbered names and 16 random ones were taken, so the error carries the folder instead
  // of a single candidate.
  return std::unexpected(NameError{dir, proc_util::errno_text(EEXIST)});
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_number_suffix(std::string_view s) {
  // At most three digits keeps the value within kLastNumber and std::stoi in range. "2" and "999"
  // pass; "1", "02" and "1000" do not, as numbered() never writes them.
  if (s.empty() || s.size() > 3 || s[0] == '0') return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(s)) >= 2;
}

}  // namespace

std::string sanitize_filename_stem(std::string_view stem) {
  std::string s = db::replace_reserved_filename_chars(util::trim(stem));
  // For "._ab._" the first and last kept positions are 2 and 3, so 3 - 2 + 1 = 2 characters
  // remain, "ab".
  const auto first = s.find_first_not_of(" ._");
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(" ._") - first + 1);
  s = util::truncate_chars(s, kStemChars);
  return s.empty() ? "庭审速记与复盘" : s;
}

std::optional<std::string> create_archive_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return std::nullopt;
  return "创建归档目录失败 (" + util::from_utf8_lossy(dir.native()) + "): " + proc_util::errno_text(ec.value());
}

std::expected<fs::path, std::string> make_unique_target_file_path(const CourtArchiveTarget& target,
                                                                  std::string_view stem, std::string_view ext) {
  const fs::path dir(target.target_dir);
  if (auto failed = create_archive_dir(dir)) return std::unexpected(*failed);
  auto picked = pick(dir, sanitize_filename_stem(stem), clean_ext(ext), [](const fs::path& p) -> std::expected<bool, int> {
    struct stat st {};
    // lstat looks at a link itself, so a dangling one counts as taken; stat would report ENOENT
    // and offer its name as free.
    if (::lstat(p.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return std::unexpected(errno);
  });
  if (!picked)
    return std::unexpected("归档文件名不可用 (" + util::from_utf8_lossy(picked.error().path.native()) +
                           "): " + picked.error().text);
  return *picked;
}

std::expected<fs::path, NameError> claim_unique_file(const fs::path& dir, std::string_view stem,
                                                     std::string_view ext) {
  return pick(dir, stem, clean_ext(ext), [](const fs::path& p) -> std::expected<bool, int> {
    // O_CREAT with O_EXCL makes the check and the creation one step, so of two writers racing for
    // a name one gets EEXIST and goes on to the next. The empty file left after the close is the
    // claim.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno == EEXIST) return false;
    return std::unexpected(errno);
  });
}

bool is_unique_name_of(std::string_view file_name, std::string_view stem, std::string_view ext) {
  const std::string_view e = clean_ext(ext);
  // The size test comes first so that the index of the dot cannot wrap below zero.
  if (file_name.size() <= e.size() || !file_name.ends_with(e) || file_name[file_name.size() - e.size() - 1] != '.')
    return false;
  std::string_view base = file_name.substr(0, file_name.size() - e.size() - 1);
  if (base == stem) return true;
  if (base.size() <= stem.size() + 1 || !base.starts_with(stem) || base[stem.size()] != '_') return false;
  std::string_view suffix = base.substr(stem.size() + 1);
  // With stem "rec" and extension "md", "rec_12.md" leaves "12" and matches as a number,
  // "rec_0a1b2c3d.md" matches as hex, and "rec_1000.md" matches neither.
  return (suffix.size() == 8 && is_lower_hex(suffix)) || is_number_suffix(suffix);
}

}  // namespace court_env
