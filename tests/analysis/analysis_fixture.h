// Rigs for the analysis and chat jobs: the real command table over a vault
// with cases, a handle that records every event, and waiting for a job's
// closing event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "deliverables/deliverables_fixture.h"
#include "lib/commands.h"
#include "support/recording_handle.h"

namespace antest {

namespace fs = std::filesystem;
using util::Json;
using util::OrderedJson;

// The dispatcher with the real command table on a data root, answering
// through a recording handle.
class JobCommands {
 public:
  JobCommands(const fs::path& root, const fs::path& db, state::VlmSettings settings,
              const std::string& python = testsupport::ScriptedEngine::python())
      : app_(std::make_shared<state::AppState>(root, db, python, std::move(settings))),
        handle_(std::make_shared<testsupport::RecordingHandle>()),
        dispatcher_(app_, handle_, lib::build_command_table()) {}

  lib::Answer call(const std::string& name, const Json& args) {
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
  // The job identifier a start answered; "" (and a failure) otherwise.
  std::string start(const std::string& name, const Json& req) {
    auto r = call(name, {{"req", req}});
    EXPECT_TRUE(r && r->is_string()) << (r ? r->dump() : r.error());
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // The payloads of `event` for `job_id`, in order, written key order kept.
  std::vector<OrderedJson> events(const std::string& event, const std::string& job_id) {
    std::lock_guard<std::mutex> l(handle_->mutex);
    std::vector<OrderedJson> out;
    for (const auto& [name, payload] : handle_->events)
      if (name == event && payload["job_id"] == job_id) out.push_back(payload);
    return out;
  }
  std::size_t all_events() {
    std::lock_guard<std::mutex> l(handle_->mutex);
    return handle_->events.size();
  }
  // Waits (up to 60 s) until `done(events)` holds; the events then.
  template <class Pred>
  std::vector<OrderedJson> wait_for(const std::string& event, const std::string& job_id, Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto got = events(event, job_id);
      if (done(got) || std::chrono::steady_clock::now() > until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until the job left the registry and a little more for its last event.
  void wait_unregistered(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_->jobs->contains(job_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  state::AppState& app() { return *app_; }

 private:
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<testsupport::RecordingHandle> handle_;
  lib::Dispatcher dispatcher_;
};

// Settings without any compute profile.
inline state::VlmSettings no_profiles() {
  state::VlmSettings s;
  s.profiles.clear();
  return s;
}

// The short texts of an event list: "stage:message" (analysis) or "event:message".
inline std::vector<std::string> stages(const std::vector<OrderedJson>& events, const char* kind = "stage") {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e[kind].get<std::string>() + ":" + (e["message"].is_string() ? e["message"].get<std::string>() : ""));
  return out;
}

inline std::vector<std::string> keys_of(const OrderedJson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace antest
