// Shared set-up of the court model tests: no proxies, a temporary home,
// bodies with known digests, and an application state driven through the
// real dispatcher with a manifest of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "court_models/download_control.h"
#include "court_models/progress.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "support/fake_http.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace courttest {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::RecordingHandle;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// `n` bytes that differ from position to position.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

inline std::string closed_url() { return "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()); }

// Proxies off and the home folder (account state) in a temporary folder.
class QuietNetwork {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"all_proxy", std::nullopt},
      p4{"HTTP_PROXY", std::nullopt}, p5{"HTTPS_PROXY", std::nullopt}, p6{"ALL_PROXY", std::nullopt};
};

// The payloads of "court-model-download-progress" a handle received.
inline std::vector<util::OrderedJson> progress_events(RecordingHandle& h) {
  std::lock_guard<std::mutex> l(h.mutex);
  std::vector<util::OrderedJson> out;
  for (const auto& [name, payload] : h.events)
    if (name == court_models::kDownloadProgressEvent) out.push_back(payload);
  return out;
}

// The stages of the events with repeats in a row folded into one.
inline std::vector<std::string> stage_runs(const std::vector<util::OrderedJson>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e["stage"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

// An application state on a temporary data root, driven through the real
// dispatcher. The courtroom models are confirmed unless a test says otherwise.
class Commands {
 public:
  explicit Commands(const std::filesystem::path& root, bool confirmed = true) : Commands(root, settings(confirmed)) {}
  Commands(const std::filesystem::path& root, const state::VlmSettings& s)
      : app_(std::make_shared<state::AppState>(root, root / "out/vault/tessorin.db", "python3", s)),
        handle_(std::make_shared<RecordingHandle>()),
        dispatcher_(app_, handle_, lib::build_command_table()) {}

  // Dispatches and waits for the answer (60 s at most).
  lib::Answer call(const std::string& name, const util::Json& args = util::Json::object()) {
    return start(name, args).get();
  }
  // Dispatches and answers later.
  std::future<lib::Answer> start(const std::string& name, const util::Json& args = util::Json::object()) {
    auto promise = std::make_shared<std::promise<lib::Answer>>();
    auto fut = promise->get_future();
    if (!dispatcher_.dispatch(name, args, [promise](lib::Answer a) { promise->set_value(std::move(a)); }))
      promise->set_value(std::unexpected(lib::command_not_found(name)));
    return fut;
  }

  state::AppState& app() { return *app_; }
  RecordingHandle& handle() { return *handle_; }
  court_models::CourtModelDownloadControl& control() { return *app_->court_model_download; }
  std::vector<util::OrderedJson> events() { return progress_events(*handle_); }
  void clear_events() {
    std::lock_guard<std::mutex> l(handle_->mutex);
    handle_->events.clear();
  }
  // Waits until an event satisfies `pred` (20 s at most).
  template <class Pred>
  bool wait_for_event(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : events())
        if (pred(e)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static state::VlmSettings settings(bool confirmed) {
    state::VlmSettings s;
    s.court_enabled_confirmed = confirmed;
    return s;
  }
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<RecordingHandle> handle_;
  lib::Dispatcher dispatcher_;
};

}  // namespace courttest

namespace courttest {

// A stand-in for llama-server: records its arguments, LD_LIBRARY_PATH and
// working folder (one JSON line per start in starts.jsonl beside it), exits 1
// when a file "fail" lies beside it, else serves /health on --port.
inline const char* llama_stand_in() {
  return R"PY(#!/usr/bin/env python3
import http.server, json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "starts.jsonl"), "a") as f:
    f.write(json.dumps({"argv": args, "ld": os.environ.get("LD_LIBRARY_PATH"), "cwd": os.getcwd(),
                        "pid": os.getpid()}) + "\n")
if os.path.exists(os.path.join(here, "fail")):
    sys.exit(1)
port = int(args[args.index("--port") + 1])

class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass

http.server.HTTPServer(("127.0.0.1", port), Health).serve_forever()
)PY";
}

// An Ollama model list answered on /api/tags.
inline void serve_tags(FakeHttpServer& s, const std::vector<std::string>& names) {
  util::Json models = util::Json::array();
  for (const auto& n : names) models.push_back({{"name", n}});
  s.reply("GET", "/api/tags", 200, util::Json{{"models", models}}.dump());
}

}  // namespace courttest
