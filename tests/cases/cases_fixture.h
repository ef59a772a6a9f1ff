// A vault with the current schema and the real command table on top of it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "db/vault.h"
#include "db/vault_fixture.h"
#include "lib/dispatcher.h"
#include "support/recording_handle.h"
#include "support/scripted_engine.h"

namespace casetest {

using dbtest::error_of;

// The answer's JSON text, or its message.
inline std::string text_of(const lib::Answer& a) { return a ? util::dump_compact(*a) : a.error(); }

class CaseVault : public dbtest::Vault {
 public:
  CaseVault() {
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
  }
  // Inserts a case row with the given extra columns set by SQL.
  void add_case(const std::string& id, const std::string& name = "Case", const std::string& created = "2024-01-01 00:00:00") const {
    exec("INSERT INTO cases (id, name, created_at) VALUES ('" + id + "', '" + name + "', '" + created + "')");
  }
  std::int64_t count(const std::string& sql) const {
    auto c = conn();
    return c.query_value<std::int64_t>(sql).value().value_or(-1);
  }
};

// Runs commands through the real dispatcher and waits for each answer.
class Commands {
 public:
  Commands(const std::filesystem::path& root, const std::filesystem::path& db,
           const std::string& python = testsupport::ScriptedEngine::python(),
           state::VlmSettings settings = state::VlmSettings{})
      : app_(std::make_shared<state::AppState>(root, db, python, std::move(settings))),
        handle_(std::make_shared<testsupport::RecordingHandle>()),
        dispatcher_(app_, handle_, lib::build_command_table()) {}

  lib::Answer call(const std::string& name, const util::Json& args = util::Json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<lib::Answer> got;
    const bool known = dispatcher_.dispatch(name, args, [&](lib::Answer a) {
      std::lock_guard<std::mutex> l(m);
      got = std::move(a);
      cv.notify_all();
    });
    if (!known) return std::unexpected(lib::command_not_found(name));
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return got.has_value(); });
    return got ? *got : std::unexpected(std::string("<no answer>"));
  }
  state::AppState& app() { return *app_; }
  // What the commands emitted.
  testsupport::RecordingHandle& handle() { return *handle_; }
  // Holders of the application handle besides this fixture and its
  // dispatcher: a job's thread holds it for its whole life.
  long other_handle_holders() const { return handle_.use_count() - idle_holders_; }

 private:
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<testsupport::RecordingHandle> handle_;
  lib::Dispatcher dispatcher_;
  long idle_holders_ = handle_.use_count();
};

}  // namespace casetest
