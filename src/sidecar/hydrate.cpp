/*
 * Brings a cloud-drive file onto the local disk and waits for it within an inactivity limit. The
 * caller's thread requests the download, then polls, while a detached watcher reads the file from
 * start to end. The two share a WatchState of atomics, held by shared_ptr because the watcher may
 * outlive the call. The limit restarts on progress, so a slow but moving download has no total
 * time bound.
 */
#include "sidecar/hydrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "db/files.h"
#include "proc_util/process.h"

namespace sidecar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCloudTool = "/usr/bin/brctl";
constexpr auto kPoll = 350ms;
constexpr auto kWatcherRetry = 250ms;
constexpr std::size_t kChunk = 65536;
// The dataless flag of the systems that have one; Linux has none.
constexpr std::uint64_t kNotDatalessBonus = 1'000'000'000'000ull;

// `stop` goes from the poll loop to the watcher, the other two the opposite way. `done` is set
// when reading ends or the open or read fails; a watcher ended by `stop` leaves it false.
struct WatchState {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> bytes_read{0};
};

bool is_local_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !db::is_cloud_placeholder_path(path);
}

// Allocated 512-byte blocks, plus a large bonus while the content is on the
// disk (no dataless flag here), so the mark jumps when the file arrives.
std::uint64_t size_mark(const fs::path& path) {
  struct stat st {};
  // A missing path marks 0, so the arrival of a file with 8 blocks lifts the mark from 0 to
  // 1,000,000,000,008, which counts as progress.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) + kNotDatalessBonus;
}

void request_download(const fs::path& path) {
  struct stat st {};
  if (::stat(kCloudTool, &st) != 0 || !S_ISREG(st.st_mode)) return;
  fs::path target;
  if (::lstat(path.c_str(), &st) == 0) {
    target = path;
  } else {
    // For "b.pdf" the stub looked for is ".b.pdf.icloud" in the same folder. With neither name
    // present there is nothing to request.
    fs::path stub = path.parent_path() / std::string(".").append(path.filename().string()).append(".icloud");
    if (::lstat(stub.c_str(), &st) != 0) return;
    target = stub;
  }
  proc_util::Command cmd(kCloudTool);
  cmd.arg("download").arg(target.string());
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  cmd.dies_with_program = false;  // the download request may finish on its own
  (void)proc_util::spawn(cmd);  // left to run; the dropped child is reaped in the background
}

void watch(fs::path path, std::shared_ptr<WatchState> state) {
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) break;
    // Tested on each round, since a file that does not appear would otherwise keep this detached
    // thread alive.
    if (state->stop.load()) return;
    std::this_thread::sleep_for(kWatcherRetry);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state->done.store(true);
    return;
  }
  std::vector<char> buf(kChunk);
  while (!state->stop.load()) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state->done.store(true);
      break;
    }
    state->bytes_read.fetch_add(static_cast<std::uint64_t>(n));
  }
  ::close(fd);
}

}  // namespace

HydrateResult hydrate_cloud_file_with_timeout(const fs::path& path, const std::shared_ptr<state::JobControl>& control,
                                              std::chrono::milliseconds inactivity_limit) {
  if (is_local_file(path)) return HydrateResult::Available;
  request_download(path);
  auto state = std::make_shared<WatchState>();
  try {
    std::thread(watch, path, state).detach();
  } catch (const std::system_error&) {
    // No watcher: the size mark alone can still show progress.
  }
  std::uint64_t last_bytes = 0;
  std::uint64_t last_mark = size_mark(path);
  auto last_progress = std::chrono::steady_clock::now();
  HydrateResult result;
  while (true) {
    if (control->cancelled.load()) {
      result = HydrateResult::Cancelled;
      break;
    }
    const std::uint64_t bytes = state->bytes_read.load();
    const std::uint64_t mark = size_mark(path);
    if (bytes > last_bytes || mark > last_mark) {
      last_bytes = bytes;
      last_mark = mark;
      last_progress = std::chrono::steady_clock::now();
    }
    // Needs both: the path can look local while its content is still being read. Without a watcher
    // `done` stays false, and Available is then reached only through the check at the inactivity
    // limit.
    if (is_local_file(path) && state->done.load()) return HydrateResult::Available;
    if (std::chrono::steady_clock::now() - last_progress < inactivity_limit) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    result = is_local_file(path) ? HydrateResult::Available : HydrateResult::Unavailable;
    break;
  }
  state->stop.store(true);
  return result;
}

}  // namespace sidecar
