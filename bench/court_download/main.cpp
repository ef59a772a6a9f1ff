// Court model download throughput: a 1 GiB file from a loopback server
// through download_with_resume_and_verify (stream to the partial file, then
// SHA-256 of it and the rename), against `curl -s -o` followed by
// `openssl dgst -sha256` on the same file from the same server, in the same
// run. Prints the best of three runs each and `ratio:` ours ÷ reference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "court_models/download.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kSize = 1024 * kMiB;
constexpr int kRounds = 3;

// Writes `kSize` bytes that change from MiB to MiB and answers their digest.
std::string write_source(const fs::path& path) {
  std::string block(kMiB, '\0');
  util::Sha256 sha;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < kSize / kMiB; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + j, &x, 8);
    }
    sha.update(block);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
      throw std::runtime_error("short write");
  }
  ::close(fd);
  return sha.hex();
}

// Progress events go nowhere.
class QuietHandle : public state::AppHandle {
 public:
  bool emit(const std::string&, const util::OrderedJson&) override { return true; }
  bool post_to_main(std::function<void()>) override { return false; }
  bool set_window_title(const std::string&) override { return false; }
  bool is_fullscreen() override { return false; }
  bool leave_fullscreen() override { return false; }
  bool hide_window() override { return false; }
  bool unminimize_window() override { return false; }
  bool show_window() override { return false; }
  bool focus_window() override { return false; }
  void install_menu(const std::string&, bool) override {}
  void update_menu(const std::string&, bool) override {}
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// curl to a file, then openssl's digest of it; the digest must match.
double reference_run(const std::string& url, const fs::path& out, const std::string& digest) {
  fs::remove(out);
  auto t = Clock::now();
  auto curl = proc_util::spawn(proc_util::Command("curl").arg("-s").arg("--noproxy").arg("*").arg("-o").arg(out.string()).arg(url));
  if (!curl || !curl->wait() || !fs::exists(out)) throw std::runtime_error("curl failed (is curl installed?)");
  proc_util::Command dgst("openssl");
  dgst.args = {"dgst", "-sha256", out.string()};
  dgst.out = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(dgst);
  if (!child) throw std::runtime_error("openssl failed to start");
  auto res = proc_util::collect(*child, {});
  double s = seconds_since(t);
  if (!res || res->out.find(digest) == std::string::npos) throw std::runtime_error("openssl digest differs");
  return s;
}

double our_run(const std::string& url, const fs::path& dest, const std::string& digest) {
  fs::remove(dest);
  std::atomic<bool> cancel{false};
  QuietHandle handle;
  court_models::DownloadItem item{{url}, dest, kSize, digest, "gemma4_weights", "bench"};
  auto t = Clock::now();
  auto r = court_models::download_with_resume_and_verify(item, 0, kSize, cancel, handle);
  double s = seconds_since(t);
  if (!r) throw std::runtime_error("download failed: " + r.error());
  return s;
}

}  // namespace

int main() {
  // Loopback only: no proxy for either side.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
  try {
    testsupport::TempDir dir;
    std::printf("writing a 1 GiB source file...\n");
    const fs::path source = dir / "source.bin";
    const std::string digest = write_source(source);
    testsupport::FakeHttpServer server;
    server.route("GET", "/big.bin", [&](const testsupport::FakeRequest&) {
      testsupport::FakeResponse r(200, "", "application/octet-stream");
      r.body_file = source.string();
      return r;
    });
    const std::string url = server.url() + "/big.bin";
    double ours = 1e9, ref = 1e9;
    for (int i = 0; i < kRounds; ++i) {
      ref = std::min(ref, reference_run(url, dir / "ref.bin", digest));
      fs::remove(dir / "ref.bin");
      ours = std::min(ours, our_run(url, dir / "ours.bin", digest));
      fs::remove(dir / "ours.bin");
      std::printf("round %d: ours %.3f s, curl + openssl %.3f s (best so far)\n", i + 1, ours, ref);
    }
    const double mib = static_cast<double>(kSize) / kMiB;
    std::printf("download_with_resume_and_verify: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
    std::printf("curl -s -o + openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", ref, mib / ref);
    std::printf("ratio: %.3f\n", ours / ref);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
