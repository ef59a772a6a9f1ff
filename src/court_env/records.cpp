#include "court_env/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "court_env/file_names.h"
#include "db/case_folders.h"
#include "db/repair.h"
#include "proc_util/process.h"
#include "util/ids.h"
#include "util/text.h"

namespace court_env {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDraftRefused =
    "安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)";

std::string text_of(const fs::path& p) { return util::from_utf8_lossy(p.native()); }

std::string write_failed(const fs::path& p, int err) {
  return "写入庭审归档记录失败 (" + text_of(p) + "): " + proc_util::errno_text(err);
}

// Compared component by component; a path with ".." never lies in a folder.
bool lies_directly_in(const fs::path& file, const fs::path& dir) {
  return !db::has_parent_component(file.native()) &&
         db::comparable_path(file.parent_path()) == db::comparable_path(dir);
}

// The hyphenated lower-case form of a fresh version-4 UUID.
std::string uuid_text() {
  std::string h = util::uuid_v4_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Writes all of `data` to `p`, opened with `flags` and never through a
// link; 0 or the errno. A file this call created is removed when
// `remove_on_failure` is set and the write fails.
int write_file(const fs::path& p, std::string_view data, int flags, bool remove_on_failure) {
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0 && remove_on_failure) ::unlink(p.c_str());
  return err;
}

// The earlier save of this record: the trimmed path when it names a file
// of this stem directly in the folder.
std::optional<fs::path> reusable_path(const std::optional<std::string>& existing, const fs::path& dir,
                                      const std::string& stem) {
  if (!existing) return std::nullopt;
  const std::string text = util::trim(*existing);
  if (text.empty()) return std::nullopt;
  const fs::path p(text);
  if (!lies_directly_in(p, dir) || p.extension() != ".md") return std::nullopt;
  if (!is_unique_name_of(p.filename().native(), stem, "md")) return std::nullopt;
  return p;
}

bool is_draft_name(const std::string& name) {
  if (name.size() < 13 || !util::is_valid_utf8(name)) return false;
  if (name.starts_with("庭审记录_") || name.starts_with("会谈记录_")) return name.ends_with(".md");
  if (name.starts_with("会谈录音_")) return name.ends_with(".mp3") || name.ends_with(".wav");
  return false;
}

}  // namespace

util::OrderedJson to_json(const SaveCourtRecordResult& r) {
  util::OrderedJson j;
  j["saved_path"] = r.saved_path;
  j["target_dir"] = r.target_dir;
  j["target_kind"] = r.target_kind;
  j["bytes_written"] = r.bytes_written;
  return j;
}

std::expected<SaveCourtRecordResult, std::string> upsert_court_record_markdown(
    const CourtArchiveTarget& target, std::string_view file_stem, std::string_view markdown,
    const std::optional<std::string>& existing_path) {
  const fs::path dir(target.target_dir);
  if (auto failed = create_archive_dir(dir)) return std::unexpected(*failed);
  const std::string stem = sanitize_filename_stem(file_stem);
  fs::path chosen;
  bool claimed = false;
  if (auto reuse = reusable_path(existing_path, dir, stem)) {
    chosen = *reuse;
  } else {
    // Claimed before anything is written: two first saves get two names.
    auto claim = claim_unique_file(dir, stem, "md");
    if (!claim) return std::unexpected("写入庭审归档记录失败 (" + text_of(claim.error().path) + "): " + claim.error().text);
    chosen = *claim;
    claimed = true;
  }

  const fs::path tmp = dir / (".ts_court_autosave_" + uuid_text() + ".tmp");
  bool placed = false;
  if (write_file(tmp, markdown, O_CREAT | O_EXCL, true) == 0) {
    // A rename replaces a link at the record's name, never what it points to.
    placed = ::rename(tmp.c_str(), chosen.c_str()) == 0;
    if (!placed) ::unlink(tmp.c_str());
  }
  if (!placed) {
    if (int err = write_file(chosen, markdown, O_CREAT | O_TRUNC, false); err != 0) {
      if (claimed) ::unlink(chosen.c_str());
      return std::unexpected(write_failed(chosen, err));
    }
  }
  return SaveCourtRecordResult{text_of(chosen), target.target_dir, target.target_kind, markdown.size()};
}

std::expected<bool, std::string> delete_session_draft_file(std::string_view dir, std::string_view path) {
  const std::string text = util::trim(path);
  if (text.empty()) return false;
  const fs::path p(text);
  if (!lies_directly_in(p, fs::path(dir)) || !is_draft_name(p.filename().native())) return std::unexpected(kDraftRefused);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(p.c_str()) != 0) return std::unexpected("清理本次会话草稿失败 (" + text + "): " + proc_util::errno_text(errno));
  return true;
}

}  // namespace court_env
