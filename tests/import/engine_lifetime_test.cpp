// Engine processes end with the program that started them, however it ends:
// after kill -9 of the program a runner once worked on for many seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "import/import_fixture.h"
#include "proc_util/io.h"
#include "support/headless_driver.h"
#include "support/process_probe.h"

namespace {

using namespace importtest;

TEST(EngineLifetime, KilledProgramLeftItsEngineRunnerWorking) {
  EngineRoot e;
  // The office runner says who it is, then keeps writing.
  std::ofstream(e.office_runner()) << R"(import os, sys, time
out = sys.argv[sys.argv.index("--input") + 1] + ".pid"
with open(out + ".tmp", "w") as f: f.write(str(os.getpid()))
os.replace(out + ".tmp", out)
while True:
    with open(out + ".log", "a") as f: f.write("x")
    time.sleep(0.05)
)";
  const auto source = e.write("evidence.txt", "甲方：张三\n");
  const fs::path pid_file = source.string() + ".pid";

  auto driver = proc_util::spawn(testsupport::headless_command(e.root()));
  ASSERT_TRUE(driver) << driver.error();
  const util::Json start = {{"cmd", "start_batch_import"},
                            {"args", {{"req", {{"case_id", "c1"}, {"items", {{{"pdf_path", source.string()}}}}}}}}};
  // Standard input stays open: the program is still at work when it dies.
  proc_util::Fd in = driver->take_stdin();
  ASSERT_TRUE(proc_util::write_all(in.get(), start.dump() + "\n"));
  proc_util::Drainer out(driver->take_stdout()), err(driver->take_stderr());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << "the runner never started";
  const pid_t runner = std::stoi(testsupport::read_file(pid_file));
  ASSERT_TRUE(testsupport::process_running(runner));

  ASSERT_TRUE(driver->kill());
  ASSERT_TRUE(driver->wait());
  EXPECT_TRUE(testsupport::wait_until_ended(runner, std::chrono::seconds(5)))
      << "the runner outlived the program that started it";
  in.reset();
  out.join();
  err.join();
}

}  // namespace
