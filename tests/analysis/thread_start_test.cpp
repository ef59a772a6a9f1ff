// Threads that cannot be started (an exhausted address space): the job
// starts answer their message and leave no job; a stage whose reader
// thread cannot start kills and reaps its engine. Each case runs in a
// death-test child whose address space is capped just above its current
// size, so no new thread stack fits.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "analysis/analysis_fixture.h"
#include "chat/chat_job.h"
#include "sidecar/analysis_job.h"
#include "sidecar/engine.h"
#include "support/process_probe.h"

namespace {

using namespace analysistest;

// Caps the address space 4 MiB above what the process maps now.
void cap_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit lim{now + (4u << 20), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &lim);
}

void lift_cap() {
  rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &lim);
}

// Ends the death-test child: 0 when `ok`, after removing its own data root.
[[noreturn]] void finish(bool ok, const fs::path& root) {
  lift_cap();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(ok ? 0 : 1);
}

void job_starts_in_a_full_address_space() {
  dlvtest::RecordingEngine e;
  state::AppState app(e.root(), e.db(), testsupport::ScriptedEngine::python(),
                      dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  auto handle = std::make_shared<testsupport::RecordingHandle>();
  sidecar::AnalysisRequest areq{"c1", "extract_rules", std::nullopt};
  chat::StartChatRequest creq;
  creq.case_id = "c1";
  creq.messages = {{"user", "q"}};
  cap_address_space();
  auto a = sidecar::spawn_case_analysis(handle, app, areq);
  auto c = chat::spawn_case_chat(handle, app, creq);
  const bool ok = !a && a.error().starts_with("无法启动分析任务线程: ") && !c &&
                  c.error().starts_with("无法启动对话任务线程: ") && app.jobs->size() == 0 &&
                  handle->events.empty();
  finish(ok, e.root());
}

void stage_in_a_full_address_space() {
  testsupport::ScriptedEngine engine("print(os.getpid(), file=open('pid', 'w'))\ntime.sleep(60)");
  // Starts the thread that starts every child, while threads still fit.
  auto warm = proc_util::spawn(proc_util::Command("true"));
  if (warm) (void)warm->wait();
  auto control = std::make_shared<state::JobControl>();
  cap_address_space();
  auto r = sidecar::run_cli_stage(control, testsupport::ScriptedEngine::python(), engine.root(),
                                  engine.db_path(), "extract", "c1", "rules", std::string("{}"),
                                  [](auto&&...) {});
  lift_cap();
  const bool ok = !r && r.error().starts_with("无法启动分析任务线程: ") && !control->take_child() &&
                  testsupport::zombie_children().empty();
  finish(ok, engine.root());
}

TEST(ThreadStartDeathTest, JobStartsAnswerTheirMessageAndLeaveNoJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(job_starts_in_a_full_address_space(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadStartDeathTest, AStageWhoseReaderCannotStartReapsItsEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stage_in_a_full_address_space(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
