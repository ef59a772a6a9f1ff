// Court model download throughput: a 1 GiB file from a loopback server
// through download_with_resume_and_verify (stream to the partial file, then
// SHA-256 of it and the rename), against `curl -s -o` followed by
// `openssl dgst -sha256` on the same file from the same server, in the same
// run. Prints the best of three runs each and `ratio:` ours ÷ reference, in
// wall and processor time (the loopback server runs in this process for
// both sides).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "court_models/download.h"
#include "lib/measure.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/fake_http.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace fs = std::filesystem;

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

// curl to a file, then openssl's digest of it; the digest must match.
bench::Cost reference_run(const std::string& url, const fs::path& out, const std::string& digest) {
  fs::remove(out);
  bench::Meter meter;
  auto curl = proc_util::spawn(proc_util::Command("curl").arg("-s").arg("--noproxy").arg("*").arg("-o").arg(out.string()).arg(url));
  if (!curl || !curl->wait() || !fs::exists(out)) throw std::runtime_error("curl failed (is curl installed?)");
  proc_util::Command dgst("openssl");
  dgst.args = {"dgst", "-sha256", out.string()};
  dgst.out = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(dgst);
  if (!child) throw std::runtime_error("openssl failed to start");
  auto res = proc_util::collect(*child, {});
  const bench::Cost cost = meter.elapsed();
  if (!res || res->out.find(digest) == std::string::npos) throw std::runtime_error("openssl digest differs");
  return cost;
}

bench::Cost our_run(const std::string& url, const fs::path& dest, const std::string& digest) {
  fs::remove(dest);
  std::atomic<bool> cancel{false};
  testsupport::RecordingHandle handle;
  court_models::DownloadItem item{{url}, dest, kSize, digest, "gemma4_weights", "bench"};
  bench::Meter meter;
  auto r = court_models::download_with_resume_and_verify(item, 0, kSize, cancel, handle);
  const bench::Cost cost = meter.elapsed();
  if (!r) throw std::runtime_error("download failed: " + r.error());
  return cost;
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
    bench::Cost ours = bench::Cost::worst(), ref = bench::Cost::worst();
    for (int i = 0; i < kRounds; ++i) {
      ref = ref.best(reference_run(url, dir / "ref.bin", digest));
      fs::remove(dir / "ref.bin");
      ours = ours.best(our_run(url, dir / "ours.bin", digest));
      fs::remove(dir / "ours.bin");
      std::printf("round %d: ours %.3f s, curl + openssl %.3f s (best so far)\n", i + 1, ours.wall, ref.wall);
    }
    const double mib = static_cast<double>(kSize) / kMiB;
    std::printf("download_with_resume_and_verify: %.3f s (%.0f MiB/s), processor %.3f s\n", ours.wall,
                mib / ours.wall, ours.cpu);
    std::printf("curl -s -o + openssl dgst -sha256: %.3f s (%.0f MiB/s), processor %.3f s\n", ref.wall,
                mib / ref.wall, ref.cpu);
    bench::print_ratio("download / curl + openssl", ours, ref);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
