/*
 * Drives the headless program over pipes, with one JSON object per line in each direction. The run
 * functions feed all input at once, wait for the end and parse the collected output.
 * HeadlessSession keeps the program running instead: a reader thread appends parsed lines to a
 * list under a mutex and signals a condition variable, and the waiting methods search that list.
 * Closing standard input is what asks the program to end.
 */
#include "support/headless_driver.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "proc_util/io.h"
#include "proc_util/process.h"

namespace testsupport {

namespace {

// A line that has "ok" is returned whole, so the caller can see how the command went; any other is
// cut down to `field`. For example, {"event":"x","payload":3} gives 3.
std::vector<util::Json> select(const std::vector<util::Json>& lines, const char* key, const std::string& name,
                               const char* field) {
  std::vector<util::Json> out;
  for (const auto& l : lines)
    if (l.contains(key) && l[key] == name) out.push_back(l.contains("ok") ? l : l[field]);
  return out;
}

}  // namespace

std::vector<util::Json> DriverRun::answers(const std::string& cmd) const { return select(lines, "cmd", cmd, "answer"); }
// Parses the raw text again into the ordered type, as `lines` holds the other one. Unlike
// answers(), it returns whole lines in each case.
std::vector<util::OrderedJson> DriverRun::answers_in_written_order(const std::string& cmd) const {
  std::vector<util::OrderedJson> out;
  std::istringstream in(stdout_text);
  std::string line;
  while (std::getline(in, line)) {
    auto l = util::OrderedJson::parse(line);
    if (l.contains("cmd") && l["cmd"] == cmd) out.push_back(l);
  }
  return out;
}

std::vector<util::Json> DriverRun::events(const std::string& name) const {
  return select(lines, "event", name, "payload");
}
std::vector<util::Json> DriverRun::shell_calls(const std::string& call) const {
  return select(lines, "shell", call, "args");
}

proc_util::Command headless_command(const std::filesystem::path& data_root) {
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  if (build == nullptr) throw std::runtime_error("TESSORIN_BUILD_DIR is not set");
  proc_util::Command cmd((std::filesystem::path(build) / "tessorin-headless").string());
  cmd.env("TESSORIN_VAULT_ROOT", data_root.string());
  cmd.env("HOME", (data_root / "home").string());
  // Removed so that a value set in the developer's shell does not carry over into the run.
  cmd.env_remove.push_back("TESSORIN_DB_PATH");
  // The configuration and data folders follow HOME: the start-up repair of
  // AI clients' files must never reach the real account's.
  cmd.env_remove.push_back("XDG_CONFIG_HOME");
  cmd.env_remove.push_back("XDG_DATA_HOME");
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

namespace {

// Throws when the program cannot be started or its output cannot be collected; an unsuccessful
// exit is no error here and shows in `exit_code`.
DriverRun run_command(const proc_util::Command& cmd, const std::string& input) {
  auto child = proc_util::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  auto out = proc_util::collect(*child, input);
  if (!out) throw std::runtime_error(out.error());
  DriverRun run;
  run.exit_code = out->status.code;
  run.stdout_text = out->out;
  run.stderr_text = out->err;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) run.lines.push_back(util::Json::parse(line));
  return run;
}

std::string input_text(const std::vector<util::Json>& input_lines) {
  std::string input;
  for (const auto& l : input_lines) input += l.dump() + "\n";
  return input;
}

}  // namespace

DriverRun run_headless_text(const std::filesystem::path& data_root, const std::string& input) {
  return run_command(headless_command(data_root), input);
}

DriverRun run_headless(const std::filesystem::path& data_root, const std::vector<util::Json>& input_lines) {
  return run_command(headless_command(data_root), input_text(input_lines));
}

DriverRun run_headless(const proc_util::Command& cmd, const std::vector<util::Json>& input_lines) {
  return run_command(cmd, input_text(input_lines));
}

HeadlessSession::HeadlessSession(const proc_util::Command& cmd) {
  auto child = proc_util::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
  in_ = child_->take_stdin();
  // Nothing else reads standard error before finish(), and a full pipe would block the program.
  err_ = proc_util::Drainer(child_->take_stderr());
  // The thread uses `this` and ends when standard output does, so it must be joined before the
  // members go.
  reader_ = std::thread([this, out = child_->take_stdout()] {
    proc_util::LineReader lines(out.get());
    while (auto l = lines.next()) {
      std::lock_guard g(mutex_);
      lines_.push_back(util::Json::parse(*l));
      cv_.notify_all();
    }
  });
}

HeadlessSession::~HeadlessSession() {
  in_.reset();
  // After finish() the thread is already joined, and joining it again would throw.
  if (reader_.joinable()) reader_.join();
}

void HeadlessSession::send(const std::string& cmd, const util::Json& args) {
  std::string line = util::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  // The fatal assertion works only in a function that returns void.
  ASSERT_TRUE(proc_util::write_all(in_.get(), line));
}

// Searches from the first line on at each wake-up, so a line that came before the call counts too.
// `pred` runs with the mutex held and must not call methods of this session that lock it.
util::Json HeadlessSession::wait_for(const std::function<bool(const util::Json&)>& pred, std::chrono::seconds limit) {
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

// May return the answer to an earlier call of the same command; call() tells them apart.
util::Json HeadlessSession::answer(const std::string& cmd) {
  return wait_for([&](const util::Json& l) { return l.value("cmd", "") == cmd; });
}

// The caller must hold `mutex_`, which cannot be locked twice by one thread.
std::vector<util::Json> HeadlessSession::answers_locked(const std::string& cmd) const {
  std::vector<util::Json> out;
  for (const auto& line : lines_)
    if (line.value("cmd", "") == cmd) out.push_back(line);
  return out;
}

util::Json HeadlessSession::call(const std::string& cmd, const util::Json& args) {
  std::size_t before;
  {
    std::lock_guard g(mutex_);
    // Counted before sending, or a quick answer could pass for an old one. With two earlier
    // answers `before` is 2, and the wait ends when a third arrives, at index 2. This relies on no
    // earlier call of the same command still being unanswered.
    before = answers_locked(cmd).size();
  }
  send(cmd, args);
  std::unique_lock l(mutex_);
  util::Json found;
  cv_.wait_for(l, std::chrono::seconds(30), [&] {
    auto got = answers_locked(cmd);
    if (got.size() <= before) return false;
    found = got[before];
    return true;
  });
  return found;
}

// Closing the input comes first, as the joins wait for the program's output to end. Once the
// reader is joined, the list of lines is complete. Call it once; -1 means that waiting for the
// child failed.
int HeadlessSession::finish() {
  in_.reset();
  reader_.join();
  stderr_text = err_.join();
  auto st = child_->wait();
  return st ? st->code : -1;
}

std::vector<util::Json> HeadlessSession::events(const std::string& name) {
  // The reader may still be adding lines, so this gives the events seen so far.
  std::lock_guard g(mutex_);
  std::vector<util::Json> out;
  for (const auto& l : lines_)
    if (l.value("event", "") == name) out.push_back(l["payload"]);
  return out;
}

}  // namespace testsupport
