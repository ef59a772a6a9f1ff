/*
 * Fetches one file by walking its sources in order, adding to a shared partial file beside the
 * destination. A single HTTP client and progress reporter serve the whole walk, so bytes left by
 * one source are picked up by the next. Each request ends in an outcome that either goes on to
 * hashing, tries the next source or ends the download. Local disk errors and cancellation end it
 * at once, because another source would not cure them. Only a partial file whose digest matches is
 * renamed onto the destination.
 */
#include "court_models/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "auth/constants.h"
#include "court_models/progress.h"
#include "net/http_client.h"
#include "proc_util/process.h"
#include "util/crypto.h"
#include "util/text.h"

namespace court_models {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBlock = 128 * 1024;
constexpr std::size_t kHashBlock = 256 * 1024;
constexpr std::chrono::seconds kConnectTimeout{12};
constexpr int kMaxRedirects = 5;
constexpr std::chrono::milliseconds kEventGap{160};
constexpr std::chrono::milliseconds kSpeedWindow{600};

// Clamps at the largest 64-bit value instead of wrapping, so a huge total cannot turn into a small
// one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Casting a negative, NaN or too large double to an integer is undefined, so those are settled
// first. `!(v > 0)` also catches NaN, which a test for `v <= 0` would let through.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string sys_error(const std::error_code& ec) { return proc_util::errno_text(ec.value()); }

// The events of one item while its bytes come in: the first block always
// reports, later ones at most every 160 ms, and the block that completes it.
class ItemProgress {
 public:
  // Setting the last event one second back, beyond the 160 ms gap, is what lets the first block
  // report. The item and the handle are held by reference and must outlive this object.
  ItemProgress(const DownloadItem& item, std::uint64_t before, std::uint64_t total, state::AppHandle& handle)
      : item_(item), before_(before), total_(total), handle_(handle), last_event_(Clock::now() - std::chrono::seconds(1)) {}

  // A body starts: a new speed window, no speed known yet.
  void start_body() {
    window_start_ = Clock::now();
    window_bytes_ = 0;
    speed_ = 0;
  }

  // `held` is the partial file's whole length, resumed bytes included, while `size` is just this
  // piece, so the speed counts only bytes that really arrived. Between window ends the last speed
  // is repeated. For example, 3,000,000 bytes over 0.6 s give 5,000,000 bytes per second.
  void block(std::uint64_t held, std::size_t size, bool complete) {
    const auto now = Clock::now();
    window_bytes_ += size;
    if (now - window_start_ >= kSpeedWindow) {
      speed_ = to_u64(static_cast<double>(window_bytes_) / std::chrono::duration<double>(now - window_start_).count());
      window_start_ = now;
      window_bytes_ = 0;
    }
    if (!complete && now - last_event_ < kEventGap) return;
    last_event_ = now;
    const std::uint64_t done = sat_add(before_, held);
    CourtDownloadProgressEvent e{item_.stage, item_.label, done, total_, 0, speed_, std::nullopt};
    // Rounded to one decimal place; with an unknown total of 0 the percentage stays at its initial
    // 0.
    if (total_ > 0) e.percent = std::round(share_percent(done, total_, 100.0, 99.4, 0) * 10) / 10;
    emit_progress(handle_, e);
  }

 private:
  const DownloadItem& item_;
  std::uint64_t before_, total_;
  state::AppHandle& handle_;
  Clock::time_point last_event_;
  Clock::time_point window_start_{};
  std::uint64_t window_bytes_ = 0;
  std::uint64_t speed_ = 0;
};

// write() may take fewer bytes than asked, so the rest is offered again until nothing is left; an
// interrupted call is simply repeated.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(proc_util::errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// NextSource is a failure of the source, after which the partial file stays for the next one; Fail
// stops the whole download.
enum class Outcome { Complete, NextSource, Fail };
struct FetchResult {
  Outcome outcome;
  std::string message;
};

// One request to one source, appending to or restarting the partial file.
FetchResult fetch(const net::HttpClient& client, const std::string& source, const fs::path& part, std::uint64_t offset,
                  const DownloadItem& item, const std::atomic<bool>& cancel, ItemProgress& progress) {
  proc_util::Fd fd;
  std::uint64_t held = 0;
  std::optional<std::string> fatal;
  std::optional<int> odd_status;
  bool answered = false, cancelled = false, complete = false;
  net::Request req;
  req.url = source;
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  // Picks how the partial file is opened from the status, before any body byte arrives. A 206
  // counts only if a range was asked for, and then `held` starts at the offset; a 200 carries the
  // file from its first byte, so the file is truncated and `held` stays 0. Returning false gives
  // up the response.
  req.on_head = [&](int status, const net::Headers&) {
    if (status == 206 && offset > 0) {
      fd = proc_util::Fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!fd) fatal = "打开断点续传文件失败: " + proc_util::errno_text(errno);
      held = offset;
    } else if (status == 200) {
      fd = proc_util::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd) fatal = "创建下载缓存文件失败: " + proc_util::errno_text(errno);
    } else {
      odd_status = status;
    }
    if (fatal || odd_status) return false;
    answered = true;
    cancelled = cancel.load();
    progress.start_body();
    return !cancelled;
  };
  // The bytes are written before they are counted, so `held` never runs ahead of the file.
  // Returning false once the size is reached stops the transfer without waiting for the end of the
  // body.
  req.body_sink = [&](std::string_view piece) {
    if (auto w = write_all(fd.get(), piece); !w) {
      fatal = "写入磁盘失败（请检查剩余空间）: " + w.error();
      return false;
    }
    held = sat_add(held, piece.size());
    complete = held >= item.size;
    progress.block(held, piece.size(), complete);
    cancelled = cancel.load();
    return !cancelled && !complete;
  };
  auto r = client.send(req);
  // The callbacks' own findings are checked before `r`, since stopping a transfer from a callback
  // may make send() report an error even when the file is complete.
  if (fatal) return {Outcome::Fail, *fatal};
  if (cancelled) return {Outcome::Fail, kCancelled};
  if (odd_status) return {Outcome::NextSource, "镜像返回 HTTP " + std::to_string(*odd_status) + " (" + source + ")"};
  if (complete) return {Outcome::Complete, ""};
  if (!r) {
    const char* what = answered ? "网络流中断 (" : "连接镜像失败 (";
    return {Outcome::NextSource, what + source + "): " + r.error().describe()};
  }
  // The body ended without an error but too early, for example 700 of 1000 bytes; the next source
  // can ask for the rest.
  return {Outcome::NextSource,
          "下载字节未完整 (" + std::to_string(held) + " / " + std::to_string(item.size) + " bytes)"};
}

bool digest_matches(const std::string& actual, const std::string& expected) {
  return util::ascii_lower(actual) == util::ascii_lower(expected);
}

bool is_verified_file(const fs::path& p, const DownloadItem& item) {
  std::error_code ec;
  // The cheap size comparison comes first, so a file of the wrong length is never hashed. `ec` is
  // tested last because file_size sets it during the comparison.
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) != item.size || ec) return false;
  auto digest = compute_file_sha256(p);
  return digest && digest_matches(*digest, item.sha256);
}

// A missing or unreadable partial file counts as empty, which makes the request start from the
// first byte.
std::uint64_t part_length(const fs::path& part) {
  std::error_code ec;
  auto size = fs::file_size(part, ec);
  return ec ? 0 : size;
}

std::expected<std::shared_ptr<net::HttpClient>, std::string> download_client() {
  auto client = net::HttpClient::create({.user_agent = auth::user_agent(),
                                         .connect_timeout = kConnectTimeout,
                                         .request_timeout = std::chrono::milliseconds(0),
                                         .max_redirects = kMaxRedirects,
                                         .receive_buffer = kBodyBlock});
  if (!client) return std::unexpected("初始化下载客户端失败: " + client.error());
  return client;
}

}  // namespace

std::expected<std::string, std::string> compute_file_sha256(const fs::path& path) {
  proc_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("无法打开下载文件校验: " + proc_util::errno_text(errno));
  util::Sha256 sha;
  std::string buf(kHashBlock, '\0');
  // Reads block by block, so memory use does not grow with the size of the model.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("读取文件校验失败: " + proc_util::errno_text(errno));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return sha.hex();
}

std::expected<void, std::string> download_with_resume_and_verify(const DownloadItem& item, std::uint64_t bytes_before,
                                                                  std::uint64_t total, const std::atomic<bool>& cancel,
                                                                  state::AppHandle& handle) {
  const fs::path& dest = item.destination;
  if (is_verified_file(dest, item)) return {};
  std::error_code ec;
  // A destination that failed the check is dropped before anything is fetched, so a failed
  // download leaves no unverified file under the final name.
  fs::remove(dest, ec);
  ec.clear();
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected("创建模型目录失败 (" + dest.parent_path().string() + "): " + sys_error(ec));
  std::string last_error = "未配置可用下载源";
  auto client = download_client();
  if (!client) return std::unexpected(client.error());
  const fs::path part = dest.string() + ".part";
  ItemProgress progress(item, bytes_before, total, handle);
  for (const auto& source : item.sources) {
    if (cancel.load()) return std::unexpected(kCancelled);
    // Measured again for each source, because the previous one may have added bytes, restarted the
    // file or had it deleted. With a size of 1000, a length of 400 asks for "bytes=400-", 1000
    // skips the request and goes straight to hashing, and 1200 cannot be a prefix of the file, so
    // it is removed and the offset becomes 0.
    std::uint64_t offset = part_length(part);
    if (offset > item.size) {
      fs::remove(part, ec);
      offset = 0;
    }
    if (offset < item.size) {
      auto got = fetch(**client, source, part, offset, item, cancel, progress);
      if (got.outcome == Outcome::Fail) return std::unexpected(got.message);
      if (got.outcome == Outcome::NextSource) {
        last_error = got.message;
        continue;
      }
    }
    const std::uint64_t done = sat_add(bytes_before, item.size);
    emit_progress(handle, {"verifying", "正在校验 " + item.label + " 完整性 (SHA-256)…", done, total,
                           share_percent(done, total, 99.5, 99.5, 99), 0, std::nullopt});
    auto digest = compute_file_sha256(part);
    if (!digest) return std::unexpected(digest.error());
    if (!digest_matches(*digest, item.sha256)) {
      // The bytes may come from several sources, so there is no telling which part is bad; the
      // next source has to start from nothing.
      fs::remove(part, ec);
      last_error = "SHA-256 校验不匹配（期望 " + item.sha256.substr(0, 12) + "，实际 " + digest->substr(0, 12) + "）";
      continue;
    }
    // The partial file lies in the destination's own folder, so the rename stays on one file
    // system and the file appears under its final name in one step.
    fs::rename(part, dest, ec);
    if (ec) return std::unexpected("落盘重命名模型文件失败: " + sys_error(ec));
    return {};
  }
  return std::unexpected(last_error);
}

}  // namespace court_models
