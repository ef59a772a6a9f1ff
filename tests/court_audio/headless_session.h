// Shared set-up of the headless live session tests: a data root the
// headless program can run a session in, and the program fed one command
// line at a time with its output read as it comes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "court_audio/live_fixture.h"
#include "db/vault.h"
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

// The headless program on a HeadlessRoot, fed one line at a time.
class Headless : public testsupport::HeadlessSession {
 public:
  // Without a capture script the program captures through PulseAudio.
  Headless(const HeadlessRoot& r, const std::optional<util::Json>& capture_script, bool fakes_on_path = false)
      : HeadlessSession(command(r, capture_script, fakes_on_path)) {}

 private:
  static proc_util::Command command(const HeadlessRoot& r, const std::optional<util::Json>& capture_script,
                                    bool fakes_on_path) {
    auto cmd = testsupport::headless_command(r.root());
    if (capture_script) {
      r.dir.write("capture.json", capture_script->dump());
      cmd.env("TESSORIN_FAKE_CAPTURE", (r.root() / "capture.json").string());
    }
    if (fakes_on_path) {
      for (auto& [k, v] : cmd.env_add)
        if (k == "PATH") v = std::getenv("PATH");  // the recording stand-ins first
    }
    return cmd;
  }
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
