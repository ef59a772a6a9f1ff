/*
 * Runs the headless shell in memory: one string stream supplies JSON commands line by line,
 * another collects events and answers as JSON lines. The dispatcher is built on the shell's own
 * handle, so what a handler emits lands in the same output as the answers. The order of the output
 * lines therefore shows the order of the work.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "lib/headless_shell.h"
#include "support/temp_dir.h"

namespace {

using lib::Answer;
using lib::Shape;

std::vector<util::Json> lines_of(const std::string& text) {
  std::vector<util::Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(util::Json::parse(line));
  return out;
}

// Six input lines give five output lines: slow adds an event before its answer, the blank line
// gives nothing, and the __menu line goes to the menu handler without an answer.
TEST(HeadlessShell, AnswersOneCommandAtATimeWhileEventsFlow) {
  testsupport::TempDir root;
  auto app = std::make_shared<state::AppState>(root.path(), root / "db", "python3");
  std::istringstream in(
      R"({"cmd":"slow","args":{"ms":150}})" "\n"
      R"({"cmd":"quick"})" "\n"
      "\n"
      R"({"cmd":"nope"})" "\n"
      "not json\n"
      R"({"cmd":"__menu","args":{"id":"toggle_advanced_mode"}})" "\n");
  std::ostringstream out;
  lib::HeadlessShell shell(in, out);
  lib::CommandTable table;
  table["slow"] = {Shape::Async, [](lib::Call& c) -> Answer {
                     auto ms = c.args.req<int>("ms");
                     c.handle->emit("tick", util::OrderedJson(true));
                     std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                     return util::OrderedJson{{"slept", ms}};
                   }};
  table["quick"] = {Shape::Quick, [](lib::Call&) -> Answer { return util::OrderedJson(nullptr); }};
  lib::Dispatcher dispatcher(app, shell.handle(), table);
  std::vector<std::string> menu_events;
  lib::ShellHandlers handlers;
  handlers.menu_event = [&](const std::string& id) { menu_events.push_back(id); };
  ASSERT_EQ(shell.run(dispatcher, handlers), 0);

  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_EQ(lines[0], (util::Json{{"event", "tick"}, {"payload", true}}));
  EXPECT_EQ(lines[1], (util::Json{{"cmd", "slow"}, {"ok", true}, {"answer", {{"slept", 150}}}}))
      << "the quick command waited for the slow one";
  EXPECT_EQ(lines[2], (util::Json{{"cmd", "quick"}, {"ok", true}, {"answer", nullptr}}));
  EXPECT_EQ(lines[3], (util::Json{{"cmd", "nope"}, {"ok", false}, {"answer", "Command nope not found"}}));
  EXPECT_EQ(lines[4]["ok"], false);
  EXPECT_EQ(menu_events, std::vector<std::string>{"toggle_advanced_mode"});
}

// Input ends while the job still has about 200 ms to go, so its event is in the output only if run
// waits for the job.
TEST(HeadlessShell, WaitsForRunningJobsAtEndOfInput) {
  testsupport::TempDir root;
  auto app = std::make_shared<state::AppState>(root.path(), root / "db", "python3");
  std::istringstream in(R"({"cmd":"start"})" "\n");
  std::ostringstream out;
  lib::HeadlessShell shell(in, out);
  lib::CommandTable table;
  table["start"] = {Shape::Quick, [](lib::Call& c) -> Answer {
                      auto jobs = c.app.jobs;
                      // Registered before the thread starts and before the command answers, so the
                      // job is already known when the input ends.
                      jobs->register_job("job_1");
                      // Captures copies of jobs and the handle, since the detached thread outlives
                      // the handler and its Call reference.
                      std::thread([jobs, handle = c.handle] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        handle->emit("job-done", util::OrderedJson("job_1"));
                        // Removed only after the event is sent; the other way round, run could
                        // return and out be read before the line is written.
                        jobs->remove_job("job_1");
                      }).detach();
                      return util::OrderedJson("job_1");
                    }};
  lib::Dispatcher dispatcher(app, shell.handle(), table);
  shell.run(dispatcher, {});
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (util::Json{{"event", "job-done"}, {"payload", "job_1"}}));
}

}  // namespace
