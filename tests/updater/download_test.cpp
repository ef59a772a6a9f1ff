/*
 * Tests the archive download against loopback servers: mirrors tried in order, the size limit, the
 * digest, progress events and the certificate check. FakeHttpServer gives the ordinary answers,
 * while CannedServer sends raw response text from its own thread where the framing itself is under
 * test. `Download` holds a destination and a recording handle for one attempt; `run` performs the
 * download and `stage` then picks the events of one stage out of the recording.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_http.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"
#include "updater/download.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

// Answers every connection with fixed response text written in pieces
// (`gap` apart), then closes: for answers that FakeHttpServer cannot give (no
// length, a false length).
class CannedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for `url`.
  // The thread starts last, once the fields that `run` reads are set.
  CannedServer(std::vector<std::string> pieces, std::chrono::milliseconds gap) : pieces_(std::move(pieces)), gap_(gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("canned server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop, join waits for it, and only then is the listening
  // socket closed, so the thread never polls a closed descriptor.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/Tessorin.tar.gz"; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at the stop flag even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request header; the request itself is not looked
      // at, as each one gets the same answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t i = 0; i < pieces_.size() && !stop_; ++i) {
        if (i > 0) std::this_thread::sleep_for(gap_);
        // MSG_NOSIGNAL turns a client that has hung up into an error here instead of a SIGPIPE
        // that would end the test process.
        if (::send(conn, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(conn);
    }
  }
  std::vector<std::string> pieces_;
  std::chrono::milliseconds gap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Download {
  testsupport::TempDir dir;
  testsupport::RecordingHandle handle;
  fs::path image = dir / "Tessorin_1.0.tar.gz";

  std::expected<void, std::string> run(std::vector<std::string> mirrors, const std::string& sha, std::uint64_t size) {
    return updater::stream_download_dmg_with_sha256({std::move(mirrors), sha, size, image, ""}, handle);
  }
  std::vector<util::OrderedJson> stage(const std::string& name) {
    std::lock_guard l(handle.mutex);
    std::vector<util::OrderedJson> out;
    for (const auto& [event, payload] : handle.events)
      if (payload["stage"] == name) out.push_back(payload);
    return out;
  }
};

TEST(ArchiveDownload, UnknownLengthReportsTotalZeroAndTheOneFigureMessage) {
  const std::string body(3 * 1024, 'r');
  // Without a Content-Length the body ends where the connection closes. The three 1 KiB pieces
  // come 200 ms apart, which gives the download time to report progress in between.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
  for (int i = 0; i < 3; ++i) pieces.push_back(body.substr(static_cast<std::size_t>(i) * 1024, 1024));
  CannedServer server(pieces, std::chrono::milliseconds(200));
  Download d;
  auto r = d.run({server.url()}, util::sha256_hex(body), 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(testsupport::read_file(d.image), body);
  EXPECT_FALSE(fs::exists(d.image.string() + ".part"));
  auto receiving = d.stage("downloading");
  ASSERT_GE(receiving.size(), 2u) << "the start event and at least one while receiving";
  // Skips the start event at index 0. With no total the percentage cannot be worked out and stays
  // at 45.0, and 3072 bytes round to 0.0 MB.
  for (std::size_t i = 1; i < receiving.size(); ++i) {
    EXPECT_EQ(receiving[i]["total_bytes"], 0);
    EXPECT_EQ(receiving[i]["percent"], 45.0);
    EXPECT_EQ(receiving[i]["message"], "正在下载更新包 (0.0 MB)…");
  }
  auto verifying = d.stage("verifying");
  ASSERT_EQ(verifying.size(), 1u);
  EXPECT_EQ(verifying[0]["downloaded_bytes"], body.size());
  EXPECT_EQ(verifying[0]["percent"], 88.0);
}

TEST(ArchiveDownload, FailedMirrorsAreNamedInOrderAndLeaveNoPartFile) {
  // The header announces 5 GiB (5368709120 bytes), but only three bytes follow, so it is the
  // announced length that trips the 4 GiB limit.
  CannedServer huge({"HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\nabc"}, std::chrono::milliseconds(0));
  FakeHttpServer mirror;
  mirror.reply("GET", "/missing", 404, "no");
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()) + "/a";
  Download d;
  auto r = d.run({mirror.url() + "/missing", huge.url(), closed}, std::string(64, 'a'), 10);
  ASSERT_FALSE(r.has_value());
  // Only the start of the text is compared, because the reason after the third mirror comes from
  // the connection attempt.
  EXPECT_TRUE(r.error().starts_with("更新包下载或完整性校验失败：镜像 #1 返回 HTTP 404 Not Found；"
                                    "镜像 #2: 网络流读取中断: 更新包超过 4 GiB 上限；镜像 #3 连接失败: "))
      << r.error();
  EXPECT_FALSE(fs::exists(d.image.string() + ".part"));
  EXPECT_FALSE(fs::exists(d.image));
  auto starts = d.stage("downloading");
  // One start event for each mirror and no other: none of them got as far as reporting received
  // bytes.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["message"], "正在连接高速镜像下载更新包…");
  EXPECT_EQ(starts[2]["message"], "正在自动切换备用镜像下载更新包…");
  EXPECT_EQ(starts[2]["total_bytes"], 10);
}

TEST(ArchiveDownload, RedirectIsFollowedAndASizeOtherThanTheManifestsIsAccepted) {
  FakeHttpServer mirror;
  const std::string body = "release bytes";
  FakeResponse moved(302, "");
  moved.headers.emplace_back("Location", mirror.url() + "/real");
  mirror.route("GET", "/moved", [moved](const auto&) { return moved; });
  mirror.reply("GET", "/real", 200, body, "application/gzip");
  // The body has 13 bytes, so one size is too small and the other, 1073741824, far too large. Only
  // the digest decides.
  for (std::uint64_t manifest_size : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
    Download d;
    // An older file at the destination must be replaced, not appended to or kept.
    d.dir.write("Tessorin_1.0.tar.gz", "stale image of an earlier attempt");
    auto r = d.run({mirror.url() + "/moved"}, util::sha256_hex(body), manifest_size);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(testsupport::read_file(d.image), body);
  }
}

// The mirror's certificate is checked: an authority file that does not hold
// it refuses the mirror, the one that does accepts it.
TEST(ArchiveDownload, HttpsMirrorIsTrustedOnlyThroughItsAuthority) {
  testsupport::TempDir certs;
  auto cert = testsupport::make_loopback_certificate(certs.path());
  fs::create_directories(certs / "other");
  auto stranger = testsupport::make_loopback_certificate(certs / "other");
  testsupport::FakeHttpsServer mirror(cert);
  const std::string body = "tls bytes";
  mirror.reply("GET", "/r", 200, body, "application/gzip");
  Download refused;
  auto r = updater::stream_download_dmg_with_sha256(
      {{mirror.url() + "/r"}, util::sha256_hex(body), 0, refused.image, stranger.cert_pem}, refused.handle);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("更新包下载或完整性校验失败：镜像 #1 连接失败: ")) << r.error();
  Download trusted;
  auto ok = updater::stream_download_dmg_with_sha256(
      {{mirror.url() + "/r"}, util::sha256_hex(body), 0, trusted.image, cert.cert_pem}, trusted.handle);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(testsupport::read_file(trusted.image), body);
}

}  // namespace
