// A real engine root driven through the real command table, with the
// events of the front end recorded. The office runner can be swapped for a
// script that fails or hangs by the file's name and otherwise hands over
// to the real runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "import/import_fixture.h"
#include "lib/dispatcher.h"
#include "proc_util/io.h"
#include "support/recording_handle.h"

namespace importtest {

// Writes a ZIP archive of (name, content) entries with Python's zipfile.
inline void make_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  util::Json list = util::Json::array();
  for (const auto& [name, content] : entries) list.push_back({name, content});
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(R"(import sys, json, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, content in json.loads(sys.argv[2]): z.writestr(name, content)
)").arg(zip.string()).arg(list.dump());
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child);
  auto out = proc_util::collect(*child, {});
  ASSERT_TRUE(out && out->status.success());
}

class BatchRig {
 public:
  // `python`: the engine's interpreter.
  explicit BatchRig(const std::string& python = testsupport::ScriptedEngine::python())
      : home_env_("HOME", home.path().string()),
        handle_(std::make_shared<testsupport::RecordingHandle>()),
        app_(std::make_shared<state::AppState>(e.root(), e.db_path(), python)),
        dispatcher_(app_, handle_, lib::build_command_table()) {}

  // Names starting "auth" exit as a refused key (6), "net" as a network
  // failure (5), "cfg" save their standard input beside the file and fail,
  // "slow" hang after one progress line; others run for real.
  void script_office_runner() {
    const auto runner = e.office_runner();
    fs::rename(runner, runner.parent_path() / "office_runner_real.py");
    std::ofstream(runner) << (R"(import os, sys, time, runpy
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[sys.argv.index("--input") + 1])
if name.startswith("auth"):
    sys.stderr.write("401 Unauthorized\n"); sys.exit(6)
if name.startswith("net"):
    sys.stderr.write("connection refused\n"); sys.exit(5)
if name.startswith("cfg"):
    with open(sys.argv[sys.argv.index("--input") + 1] + ".config", "w") as f: f.write(sys.stdin.read())
    sys.exit(9)
if name.startswith("slow"):
    print('{"event": "page_start", "page": 1, "total": 1}', flush=True)
    time.sleep(30); sys.exit(0)
sys.path.insert(0, here)
sys.argv[0] = os.path.join(here, "office_runner_real.py")
runpy.run_path(sys.argv[0], run_name="__main__")
)");
  }

  // Makes a local model endpoint (nothing listens there) the active one and
  // the case local only, so batches that need a vision endpoint can start.
  void use_local_endpoint(const std::string& base_url = "http://127.0.0.1:9/v1") {
    state::UpsertProfilePayload p;
    p.name = "本机";
    p.mode = "local";
    p.provider = "ollama";
    p.base_url = base_url;
    p.vlm_model = "vision-local";
    p.requires_api_key = false;
    p.activate = true;
    auto r = app_->upsert_model_profile(p);
    ASSERT_TRUE(r) << r.error();
    e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
  }

  lib::Answer call(const std::string& name, const util::Json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<lib::Answer> got;
    dispatcher_.dispatch(name, args, [&](lib::Answer a) {
      std::lock_guard<std::mutex> l(m);
      got = std::move(a);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return got.has_value(); });
    return got ? *got : std::unexpected(std::string("<no answer>"));
  }

  // Starts a batch of the given paths in case c1; the job identifier.
  std::string start(const std::vector<fs::path>& paths) {
    util::Json items = util::Json::array();
    for (const auto& p : paths) items.push_back({{"pdf_path", p.string()}});
    auto a = call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}});
    EXPECT_TRUE(a) << a.error();
    return a ? (*a)["job_id"].get<std::string>() : "";
  }

  // The "import-progress" payloads of a job so far.
  std::vector<util::OrderedJson> events(const std::string& job) {
    std::lock_guard<std::mutex> l(handle_->mutex);
    std::vector<util::OrderedJson> out;
    for (const auto& [name, payload] : handle_->events)
      if (name == "import-progress" && payload["job_id"] == job) out.push_back(payload);
    return out;
  }

  // Waits for the job's final event (or 60 s) and returns it.
  util::OrderedJson wait_final(const std::string& job) { return wait_for(job, [](const util::OrderedJson& ev) {
      return ev["stage"] == "batch_completed" || ev["stage"] == "batch_cancelled"; }); }

  util::OrderedJson wait_for(const std::string& job, const std::function<bool(const util::OrderedJson&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& ev : events(job))
        if (pred(ev)) return ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no such event for " << job;
    return util::OrderedJson();
  }

  state::AppState& app() { return *app_; }

  EngineRoot e;
  testsupport::TempDir home;  // the diagnostics spool lands here

  // The spooled diagnostic events.
  std::vector<util::Json> spooled() const {
    std::vector<util::Json> out;
    std::ifstream f(home.path() / ".tessorin" / "telemetry_spool.jsonl");
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(util::Json::parse(line));
    return out;
  }

 private:
  testsupport::ScopedEnv home_env_;
  // Uploads of the diagnostics go to a closed loopback port.
  testsupport::ScopedEnv api_env_{"TS_API_BASE_URL", "http://127.0.0.1:9"};
  testsupport::ScopedEnv cn_env_{"TS_CN_API_BASE_URL", "http://127.0.0.1:9"};
  std::shared_ptr<testsupport::RecordingHandle> handle_;
  std::shared_ptr<state::AppState> app_;
  lib::Dispatcher dispatcher_;
};

}  // namespace importtest
