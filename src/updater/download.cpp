/*
 * Picks the order of the download mirrors and streams the release archive from them until one
 * delivers the expected digest. stream_download_dmg_with_sha256 makes a new Fetch for each mirror;
 * its on_head and on_body callbacks check, write and hash the data as it arrives, and fetch_mirror
 * turns the outcome into done, next mirror or fatal. The bytes go to a ".part" file that is
 * renamed to the final name only after the digest has matched, so an unverified download never
 * appears under that name.
 */
#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include "auth/constants.h"
#include "net/http_client.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "updater/manifest.h"
#include "updater/progress.h"
#include "util/crypto.h"
#include "util/text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kEventGap{120};
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kTooLarge = "网络流读取中断: 更新包超过 4 GiB 上限";

std::optional<std::uint64_t> content_length(const net::Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (util::ascii_lower(k) != "content-length") continue;
    std::string t = util::trim(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole trimmed value must be a number: "123" counts, while "123abc" and an empty value
    // are passed over as if the header were absent.
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return n;
    // A number too large for 64 bits is answered as the maximum, so on_head refuses it as over the
    // limit instead of treating the length as unknown.
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  }
  return std::nullopt;
}

enum class Outcome { Done, NextMirror, Fatal };
struct MirrorResult {
  Outcome outcome;
  std::string message;  // what the mirror list records, or the fatal message
};

// One GET of one mirror into the part file; the digest check is the caller's.
struct Fetch {
  // Job, path and handle are held by reference and must outlive the Fetch. The hash and the
  // counters start fresh with each object, so one Fetch serves one mirror only.
  Fetch(const ArchiveDownload& j, const fs::path& p, state::AppHandle& h, int n)
      : job(j), part(p), handle(h), number(n) {}

  const ArchiveDownload& job;
  const fs::path& part;
  state::AppHandle& handle;
  int number;
  proc_util::Fd fd;
  util::Sha256 sha;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  Clock::time_point last_event{};
  std::optional<MirrorResult> stop;  // why the transfer was ended by us

  // Runs before the body. The part file is opened only once status and announced length have
  // passed, so an open fd also tells fetch_mirror that the head was accepted.
  bool on_head(int status, const net::Headers& headers) {
    const std::string prefix = "镜像 #" + std::to_string(number);
    if (status < 200 || status > 299) {
      stop = MirrorResult{Outcome::NextMirror, prefix + " 返回 HTTP " + net::status_line(status)};
      return false;
    }
    auto length = content_length(headers);
    if (length && *length > kMaxArchiveBytes) {
      stop = MirrorResult{Outcome::NextMirror, prefix + ": " + kTooLarge};
      return false;
    }
    // Used for progress only. A missing or zero length falls back to the size from the manifest.
    total = length && *length > 0 ? *length : job.manifest_size;
    fd = proc_util::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      stop = MirrorResult{Outcome::Fatal, "创建临时安装包文件失败: " + proc_util::errno_text(errno)};
      // Fatal, because every other mirror would have to open this same local path.
      return false;
    }
    last_event = Clock::now();
    return true;
  }

  bool on_body(std::string_view piece) {
    // The announced length may be absent or wrong, so the bytes that really arrive are counted as
    // well. The test comes before the write; exactly 4 GiB passes.
    if (received + piece.size() > kMaxArchiveBytes) {
      stop = MirrorResult{Outcome::NextMirror, "镜像 #" + std::to_string(number) + ": " + kTooLarge};
      return false;
    }
    if (!proc_util::write_all(fd.get(), piece)) {
      stop = MirrorResult{Outcome::NextMirror,
                          "镜像 #" + std::to_string(number) + ": 写入本地磁盘失败: " + proc_util::errno_text(errno)};
      return false;
    }
    sha.update(piece);
    received += piece.size();
    // Limits the events to one per 120 ms however small the pieces are. The clock starts in
    // on_head, so a very short download may emit none from here.
    if (Clock::now() - last_event >= kEventGap) {
      emit_receiving(handle, received, total);
      last_event = Clock::now();
    }
    return true;
  }
};

MirrorResult fetch_mirror(const net::HttpClient& client, const std::string& url, Fetch& f) {
  net::Request req;
  req.url = url;
  req.on_head = [&f](int status, const net::Headers& headers) { return f.on_head(status, headers); };
  req.body_sink = [&f](std::string_view piece) { return f.on_body(piece); };
  auto r = client.send(req);
  const std::string prefix = "镜像 #" + std::to_string(f.number);
  // A stop set by the callbacks comes first, since it holds the precise reason; the error from
  // send is used only when the callbacks did not end the transfer.
  if (f.stop) return *f.stop;
  // No open file means that the failure came before the head was accepted, hence a connection
  // error; otherwise the stream broke off midway.
  if (!r && !f.fd) return {Outcome::NextMirror, prefix + " 连接失败: " + r.error().describe()};
  if (!r) return {Outcome::NextMirror, prefix + ": 网络流读取中断: " + r.error().describe()};
  f.fd.reset();
  emit_progress(f.handle, "verifying", f.received, f.total, 88, "下载完成，正在校验 SHA-256 哈希完整性…");
  const std::string actual = f.sha.hex();
  if (util::ascii_lower(actual) != util::ascii_lower(f.job.sha256))
    return {Outcome::NextMirror, prefix + " SHA-256 摘要不匹配（期望 " + f.job.sha256.substr(0, 12) + "…，实际 " +
                                     actual.substr(0, 12) + "…）"};
  return {Outcome::Done, ""};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> order_mirrors(const std::vector<std::string>& urls,
                                                                   bool prefer_domestic, bool domestic_only) {
  std::vector<std::string> first, second;
  for (auto& url : https_addresses(urls)) {
    // Both groups keep their input order. With prefer_domestic false and the mirrors D1, F1, D2,
    // F2, where D is domestic, the result is F1, F2, D1, D2. Under the lock F1 and F2 are dropped,
    // whatever the preference.
    bool domestic = is_domestic_mirror(url);
    if (domestic_only && !domestic) continue;
    (domestic == prefer_domestic ? first : second).push_back(std::move(url));
  }
  first.insert(first.end(), second.begin(), second.end());
  if (first.empty() && domestic_only) return std::unexpected("已开启中国境内合规锁，但本次更新尚未配置境内下载镜像");
  if (first.empty()) return std::unexpected("未找到可用的 HTTPS 更新镜像地址");
  return first;
}

std::expected<void, std::string> stream_download_dmg_with_sha256(const ArchiveDownload& job,
                                                                 state::AppHandle& handle) {
  auto client = net::HttpClient::create({.user_agent = "Tessorin-OTA/" + std::string(auth::kAppVersion),
                                         .connect_timeout = std::chrono::seconds(10),
                                         .request_timeout = std::chrono::seconds(1800),
                                         .max_redirects = 5,
                                         .receive_buffer = kChunk,
                                         .ca_file = job.ca_file});
  if (!client) return std::unexpected("创建下载客户端失败: " + client.error());
  // The part file lies beside the final archive, so the closing rename stays within one folder and
  // needs no copy.
  const fs::path part = job.image.string() + ".part";
  std::vector<std::string> failures;
  std::error_code ec;
  for (std::size_t i = 0; i < job.mirrors.size(); ++i) {
    fs::remove(part, ec);
    emit_progress(handle, "downloading", 0, job.manifest_size, 0.5,
                  i == 0 ? "正在连接高速镜像下载更新包…" : "正在自动切换备用镜像下载更新包…");
    Fetch f(job, part, handle, static_cast<int>(i + 1));
    MirrorResult r = fetch_mirror(**client, job.mirrors[i], f);
    // The early returns of fetch_mirror leave the file open; it is closed here before the part
    // file is removed.
    f.fd.reset();
    if (r.outcome == Outcome::Fatal) return std::unexpected(r.message);
    if (r.outcome == Outcome::NextMirror) {
      fs::remove(part, ec);
      failures.push_back(r.message);
      continue;
    }
    fs::remove(job.image, ec);
    fs::rename(part, job.image, ec);
    if (ec) return std::unexpected("移动已完成安装包失败: " + proc_util::errno_text(ec.value()));
    return {};
  }
  // Reached when every mirror has failed, or at once when the list is empty; the message then ends
  // with its colon. A list from order_mirrors has at least one entry.
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
  return std::unexpected("更新包下载或完整性校验失败：" + joined);
}

}  // namespace updater
