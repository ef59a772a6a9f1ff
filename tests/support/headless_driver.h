// Test support: runs the real program headless (tessorin-headless) on a
// temporary data root and collects its output lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "util/json.h"

namespace testsupport {

struct DriverRun {
  int exit_code = -1;
  std::vector<util::Json> lines;  // every output line, parsed
  std::string stdout_text;
  std::string stderr_text;
  // The answers of `cmd`, in order.
  std::vector<util::Json> answers(const std::string& cmd) const;
  // The same with every object's keys in the order the program wrote them.
  std::vector<util::OrderedJson> answers_in_written_order(const std::string& cmd) const;
  // The payloads of event `name`, in order.
  std::vector<util::Json> events(const std::string& name) const;
  // The argument lists of shell call `call`, in order.
  std::vector<util::Json> shell_calls(const std::string& call) const;
};

// Feeds `input_lines` (one JSON object each) to the driver with
// TESSORIN_VAULT_ROOT = `data_root` and HOME inside it (XDG_CONFIG_HOME and
// XDG_DATA_HOME unset, so that they follow HOME).
DriverRun run_headless(const std::filesystem::path& data_root, const std::vector<util::Json>& input_lines);
// The same with the input text as it is (lines a test writes by hand).
DriverRun run_headless_text(const std::filesystem::path& data_root, const std::string& input);
// The driver's command, for a test that starts it itself: the environment as
// above, every standard stream a pipe.
proc_util::Command headless_command(const std::filesystem::path& data_root);
// Runs `cmd` (headless_command with changes of the test's own) as above.
DriverRun run_headless(const proc_util::Command& cmd, const std::vector<util::Json>& input_lines);

// The driver fed one line at a time while it runs, its output read as it
// comes (a test that acts between commands or while one runs).
class HeadlessSession {
 public:
  // Starts `cmd` (headless_command with the test's changes).
  explicit HeadlessSession(const proc_util::Command& cmd);
  ~HeadlessSession();
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  void send(const std::string& cmd, const util::Json& args = util::Json::object());
  // Waits until a line satisfies `pred`; that line, or null at the deadline.
  util::Json wait_for(const std::function<bool(const util::Json&)>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(30));
  // The first answer of `cmd`, or null at the deadline.
  util::Json answer(const std::string& cmd);
  // Sends `cmd` and waits for this call's answer (not an earlier one); null
  // at the deadline.
  util::Json call(const std::string& cmd, const util::Json& args = util::Json::object());
  // Ends the input and waits for the program to end; its exit code.
  int finish();
  std::vector<util::Json> events(const std::string& name);
  std::string stderr_text;

 private:
  std::vector<util::Json> answers_locked(const std::string& cmd) const;

  std::optional<proc_util::Child> child_;
  proc_util::Fd in_;
  proc_util::Drainer err_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<util::Json> lines_;
};

}  // namespace testsupport
