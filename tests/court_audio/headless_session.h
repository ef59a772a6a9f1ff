// Shared set-up of the headless live session tests: a data root the
// headless program can run a session in, and the program fed one command
// line at a time with its output read as it comes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "court_audio/live_fixture.h"
#include "db/vault.h"
#include "proc_util/io.h"
#include "state/app_state.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace livetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data root the headless program can run a session in: the engine's
// `core`, a vault with case "c1", the acoustic files and the settings.
class HeadlessRoot {
 public:
  explicit HeadlessRoot(state::VlmSettings s) {
    fs::copy(testsupport::source_dir() / "core", root() / "core",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto ok = db::ensure_schema(db(), root());
    EXPECT_TRUE(ok) << ok.error();
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h,
                           "INSERT INTO cases (id, name, created_at, security_level, custom_hotwords_json) VALUES "
                           "('c1', '张三诉李四', '2024-01-01 00:00:00', 'local_only', '[\"原告\"]')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    livetest::install_acoustic_files(root());
    s.court_enabled_confirmed = true;
    state::AppState app(root(), db(), "python3", s);
    auto saved = app.persist_settings(s);
    EXPECT_TRUE(saved) << saved.error();
  }
  fs::path root() const { return dir.path(); }
  fs::path db() const { return root() / "out" / "vault" / "tessorin.db"; }
  testsupport::TempDir dir;
};

// The headless program fed one line at a time, its output read as it comes.
class Headless {
 public:
  // Without a capture script the program captures through PulseAudio.
  Headless(const HeadlessRoot& r, const std::optional<util::Json>& capture_script, bool fakes_on_path = false) {
    auto cmd = testsupport::headless_command(r.root());
    if (capture_script) {
      r.dir.write("capture.json", capture_script->dump());
      cmd.env("TESSORIN_FAKE_CAPTURE", (r.root() / "capture.json").string());
    }
    if (fakes_on_path) {
      for (auto& [k, v] : cmd.env_add)
        if (k == "PATH") v = std::getenv("PATH");  // the recording stand-ins first
    }
    auto child = proc_util::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    err_ = proc_util::Drainer(child_->take_stderr());
    reader_ = std::thread([this, out = child_->take_stdout()] {
      proc_util::LineReader lines(out.get());
      while (auto l = lines.next()) {
        std::lock_guard g(mutex_);
        lines_.push_back(util::Json::parse(*l));
        cv_.notify_all();
      }
    });
  }
  ~Headless() {
    in_.reset();
    if (reader_.joinable()) reader_.join();
  }
  void send(const std::string& cmd, const util::Json& args = util::Json::object()) {
    std::string line = util::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    ASSERT_TRUE(proc_util::write_all(in_.get(), line));
  }
  // Waits until a line satisfies `pred`; that line, or null at the deadline.
  util::Json wait_for(const std::function<bool(const util::Json&)>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mutex_);
    util::Json found;
    cv_.wait_for(l, limit, [&] {
      for (const auto& line : lines_)
        if (pred(line)) {
          found = line;
          return true;
        }
      return false;
    });
    return found;
  }
  util::Json answer(const std::string& cmd) {
    return wait_for([&](const util::Json& l) { return l.value("cmd", "") == cmd; });
  }
  // Sends `cmd` and waits for this call's answer (not an earlier one); null
  // at the deadline.
  util::Json call(const std::string& cmd, const util::Json& args = util::Json::object()) {
    auto answers = [&] {
      std::vector<util::Json> out;
      for (const auto& line : lines_)
        if (line.value("cmd", "") == cmd) out.push_back(line);
      return out;
    };
    std::size_t before;
    {
      std::lock_guard g(mutex_);
      before = answers().size();
    }
    send(cmd, args);
    std::unique_lock l(mutex_);
    util::Json found;
    cv_.wait_for(l, 30s, [&] {
      auto got = answers();
      if (got.size() <= before) return false;
      found = got[before];
      return true;
    });
    return found;
  }
  // Ends the input and waits for the program to end; its exit code.
  int finish() {
    in_.reset();
    reader_.join();
    stderr_text = err_.join();
    auto st = child_->wait();
    return st ? st->code : -1;
  }
  std::vector<util::Json> events(const std::string& name) {
    std::lock_guard g(mutex_);
    std::vector<util::Json> out;
    for (const auto& l : lines_)
      if (l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
  }
  std::string stderr_text;

 private:
  std::optional<proc_util::Child> child_;
  proc_util::Fd in_;
  proc_util::Drainer err_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<util::Json> lines_;
};

// Asks for the session status until the meeting recording holds `seconds`
// of audio (MP3 at 48 kbit/s: 6000 bytes a second); false when it does not
// within 30 s.
inline bool wait_recorded(Headless& app, double seconds) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto status = app.call("get_court_live_session_status");
    const util::Json answer = status.is_object() ? status["answer"] : util::Json();
    const double bytes = answer.is_object() ? answer.value("recorded_bytes", 0.0) : 0.0;
    if (bytes >= seconds * 6000) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace livetest
