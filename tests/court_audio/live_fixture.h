// Shared set-up of the live session tests: a data root whose live worker is
// a scripted stand-in (it records its command line and every byte of its
// input, prints prepared output, and can ignore end of input), the framed
// packets it received, and the workers still alive.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "court_audio/fake_capture.h"
#include "court_audio/packet.h"
#include "court_audio/session_manager.h"
#include "court_models/paths.h"
#include "support/recording_handle.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace livetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kScriptedWorker = R"(import json, os, sys, time
argv = sys.argv[1:]
d = os.path.dirname(os.path.abspath(argv[argv.index("--db-path") + 1]))
with open(os.path.join(d, "worker.json.tmp"), "w") as f:
    json.dump({"argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid(),
               "env": {k: os.environ.get(k) for k in ("PYTHONUNBUFFERED", "PYTHONUTF8")}}, f)
os.replace(os.path.join(d, "worker.json.tmp"), os.path.join(d, "worker.json"))
lines = os.path.join(d, "worker_lines.bin")
if os.path.exists(lines):
    with open(lines, "rb") as f:
        sys.stdout.buffer.write(f.read())
    sys.stdout.buffer.flush()
with open(os.path.join(d, "worker_stdin.bin"), "wb") as out:
    while True:
        b = sys.stdin.buffer.read1(65536)
        if not b:
            break
        out.write(b)
        out.flush()
if os.path.exists(os.path.join(d, "worker_ignores_end")):
    time.sleep(60)
)";

struct Frame {
  int type = 0;
  std::string payload;
};

// The framed packets of `bytes`; a trailing partial packet is left out.
inline std::vector<Frame> parse_frames(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + 12 <= bytes.size()) {
    EXPECT_EQ(bytes.substr(at, 4), "TSPC");
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 8 + i])) << (8 * i);
    if (at + 12 + len > bytes.size()) break;
    out.push_back({static_cast<unsigned char>(bytes[at + 4]), bytes.substr(at + 12, len)});
    at += 12 + len;
  }
  return out;
}

inline std::vector<int> types_of(const std::vector<Frame>& frames, bool skip_audio) {
  std::vector<int> t;
  for (const auto& f : frames)
    if (!(skip_audio && f.type == 1)) t.push_back(f.type);
  return t;
}

// Children of this process running a live worker.
inline std::vector<pid_t> live_workers() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = testsupport::read_file(fs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    std::string cmdline = testsupport::read_file(fs::path("/proc") / e->d_name / "cmdline");
    if (cmdline.find("court_live_worker.py") != std::string::npos) out.push_back(pid);
  }
  closedir(dir);
  return out;
}

// A 48 kHz stereo F32 device playing `seconds` of a tone at `speed`.
inline court_audio::FakeDevice tone_device(const std::string& id, double seconds, double speed = 0) {
  court_audio::FakeDevice d;
  d.id = id;
  d.name = id;
  d.signal = {{seconds, 0.3, 440.0}};
  d.speed = speed;
  return d;
}

inline std::shared_ptr<court_audio::FakeCaptureHost> host_with(std::vector<court_audio::FakeDevice> devices,
                                                                std::optional<std::string> default_id) {
  court_audio::FakeScript s;
  s.devices = std::move(devices);
  s.default_id = std::move(default_id);
  return std::make_shared<court_audio::FakeCaptureHost>(std::move(s));
}

// Waits until the scripted worker whose files are in `dir` reads its input
// (an interpreter starting under load may take longer than a stop's grace).
inline void wait_until_reading(const fs::path& dir) {
  for (int i = 0; i < 1000 && !fs::exists(dir / "worker_stdin.bin"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "worker_stdin.bin"));
}

// The packets the scripted worker whose files are in `dir` has read.
inline std::vector<Frame> received_in(const fs::path& dir) {
  return parse_frames(testsupport::read_file(dir / "worker_stdin.bin"));
}

// Waits until that worker has read `n` packets of `type`; false at the
// deadline.
inline bool wait_received(const fs::path& dir, int type, std::size_t n = 1, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t seen = 0;
    for (const auto& f : received_in(dir)) seen += f.type == type ? 1 : 0;
    if (seen >= n) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The acoustic engine's five files (placeholders) under `data_root`, so a
// session may start.
inline void install_acoustic_files(const fs::path& data_root) {
  const auto dir = court_models::acoustic_dir(data_root);
  for (const char* rel : {"lib/libsherpa-onnx-c-api.so", "models/silero_vad.onnx", "models/campplus_zh_en.onnx",
                          "models/sense_voice/model.int8.onnx", "models/sense_voice/tokens.txt"}) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << "x";
  }
}

// A data root with the scripted worker and an (empty) vault path beside it.
class ScriptedWorkerRoot {
 public:
  ScriptedWorkerRoot() { dir.write("core/court_live_worker.py", kScriptedWorker); }
  testsupport::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path db() const { return dir / "vault.db"; }
  // What the worker prints before it reads its input.
  void worker_prints(const std::string& bytes) const { dir.write("worker_lines.bin", bytes); }
  void worker_ignores_end() const { dir.write("worker_ignores_end", ""); }
  void wait_until_reading() const { livetest::wait_until_reading(dir.path()); }
  std::vector<Frame> received() const { return received_in(dir.path()); }
  bool wait_for_audio(std::size_t chunks) const {
    return wait_received(dir.path(), court_audio::kPacketAudio, chunks);
  }
  // Forgets what the last worker read, before a new one starts.
  void forget_received() const { fs::remove(dir / "worker_stdin.bin"); }

  court_audio::LiveSessionRequest request(std::shared_ptr<court_audio::CaptureHost> host,
                                          std::shared_ptr<testsupport::RecordingHandle> handle,
                                          const std::string& mode = "court") const {
    court_audio::LiveSessionRequest r;
    r.handle = std::move(handle);
    r.host = std::move(host);
    r.interpreter = testsupport::ScriptedEngine::python();
    r.data_root = root();
    r.acoustic_dir = root() / "acoustic_v2";
    r.db_path = db();
    r.case_id = "case-1";
    r.session_mode = mode;
    return r;
  }
};

// The payloads of "court-live-event" once `n` have come (or the deadline).
inline std::vector<std::string> live_events(testsupport::RecordingHandle& h, std::size_t n,
                                            std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> out;
    {
      std::lock_guard l(h.mutex);
      for (const auto& [name, payload] : h.events)
        if (name == "court-live-event") out.push_back(payload.dump());
    }
    if (out.size() >= n || std::chrono::steady_clock::now() > end) return out;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace livetest
