/*
 * Runs a cycle of snapshot, edit and replacement. take_snapshot records text, stamp and mode
 * together, the caller's edit computes the new content, and a check passed to the atomic write
 * compares the stamp with the file's current one; a mismatch starts the cycle again. The edit may
 * thus run several times and must depend only on the text it is given. The lock registry is the
 * state shared between calls; read_config_text takes a snapshot without any lock.
 */
#include "mcp/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "proc_util/process.h"
#include "proc_util/python.h"
#include "util/secret_file.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr int kEditTries = 3;

// What identifies one version of a file.
struct Stamp {
  // False with all other fields at zero stands for a missing file, so missing equals missing,
  // while a file created in the meantime differs.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

Stamp current_stamp(const fs::path& p) {
  struct stat st {};
  // A failed stat is treated as missing, the same rule as in take_snapshot; the two must agree for
  // the comparison to hold.
  if (::stat(p.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

struct Snapshot {
  ConfigRead read;
  Stamp stamp;
  // Used for a file that does not exist yet; an existing one overwrites it with its own mode.
  mode_t mode = S_IRUSR | S_IWUSR;
};

std::string too_large(const fs::path& shown) {
  return "配置文件过大，已中止写入: " + proc_util::clean_display_path(shown);
}

// Reads at most kMaxConfigBytes + 1 bytes; the error is the system's text.
std::expected<std::string, std::string> read_bounded(int fd) {
  std::string text;
  char buf[65536];
  // Reading goes on at exactly the limit, so that a further byte, if there is one, reveals a file
  // that is too large.
  while (text.size() <= kMaxConfigBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure of the file.
      if (errno == EINTR) continue;
      return std::unexpected(proc_util::errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The file as it is now: missing (no metadata), or its text and stamp.
std::expected<Snapshot, std::string> take_snapshot(const fs::path& real, const fs::path& shown,
                                                   const std::string& read_failed) {
  Snapshot s;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return s;
  proc_util::Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is asked again because the path may have been replaced since the first stat;
  // size, mode and stamp then belong to the file really opened. Taking the stamp before the text
  // is read lets a write during the reading show up later as a change.
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(read_failed + ": " + proc_util::errno_text(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxConfigBytes) return std::unexpected(too_large(shown));
  auto text = read_bounded(fd.get());
  if (!text) return std::unexpected(read_failed + ": " + text.error());
  // Checked again on the bytes read, since the file can grow after its size was taken.
  if (text->size() > kMaxConfigBytes) return std::unexpected(too_large(shown));
  if (!util::is_valid_utf8(*text)) return std::unexpected(read_failed + ": stream did not contain valid UTF-8");
  s.read = {true, std::move(*text)};
  s.stamp = stamp_of(st);
  // Keeps the permission bits and drops the file type.
  s.mode = st.st_mode & 07777;
  return s;
}

// One lock per file for the life of the process (a handful of paths).
std::shared_ptr<std::mutex> lock_for(const fs::path& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  // Held just for the lookup. The caller locks the returned mutex itself, so a slow edit of one
  // file does not hold up edits of others.
  std::lock_guard<std::mutex> l(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

fs::path resolved_or_given(const fs::path& p) {
  std::error_code ec;
  // Fails for a file that does not exist yet; the given path is then the place to create it.
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
}

}  // namespace

fs::path backup_path_for(const fs::path& path, std::string_view extension) {
  fs::path b = path;
  b.replace_extension(std::string(extension));
  return b;
}

std::expected<void, std::string> edit_config_file(const fs::path& path, std::string_view backup_extension,
                                                  const ConfigWords& words, const ConfigEdit& edit) {
  if (!path.is_absolute()) return std::unexpected(std::string(kNoHomeMessage));
  if (words.mkdir_failed && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(*words.mkdir_failed + ": " + ec.message());
  }
  const fs::path real = resolved_or_given(path);
  std::error_code ec;
  // Unlike canonical, this also works when the file is missing, so two spellings of a path about
  // to be created still share one lock.
  const fs::path key = fs::weakly_canonical(path, ec);
  auto lock = lock_for(ec ? real : key);
  std::lock_guard<std::mutex> held(*lock);

  for (int attempt = 0; attempt < kEditTries; ++attempt) {
    auto snap = take_snapshot(real, path, words.read_failed);
    if (!snap) return std::unexpected(snap.error());
    auto change = edit(snap->read);
    if (!change) return std::unexpected(change.error());
    if (!*change) return {};
    // A failed backup does not stop the edit. The text is the one the edit saw, so a repeated
    // attempt replaces the backup with the newer text.
    if (snap->read.exists && (*change)->backup)
      (void)util::write_file_atomic(backup_path_for(path, backup_extension), snap->read.text, snap->mode);
    // Tells a lost race from a real write error: the first leads to another attempt, the second
    // ends the call at once.
    bool changed_meanwhile = false;
    auto written = util::write_file_atomic(real, (*change)->text, snap->mode, [&]() -> std::expected<void, std::string> {
      if (current_stamp(real) == snap->stamp) return {};
      changed_meanwhile = true;
      return std::unexpected(std::string(kConcurrentChangeMessage));
    });
    if (written) return {};
    if (!changed_meanwhile) return std::unexpected(words.write_failed + ": " + written.error());
  }
  return std::unexpected(std::string(kConcurrentChangeMessage));
}

std::optional<std::string> read_config_text(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // The message prefix is empty because the error text is dropped here.
  auto snap = take_snapshot(path, path, "");
  if (!snap || !snap->read.exists) return std::nullopt;
  return std::move(snap->read.text);
}

}  // namespace mcp
