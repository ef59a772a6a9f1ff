/*
 * Starts real child processes and checks how they are launched, read, bounded, killed and reaped,
 * and how a job's cancel reaches the child it holds. A Command describes the start, spawn turns it
 * into a Child, and collect, LineReader or read_tail drain its pipes before the exit status is
 * taken. Two concerns recur: a full pipe must not block both sides, and a child must not remain a
 * zombie after it ends. The job tests build on this by moving a Child into a JobControl,
 * cancelling, and taking the child back to reap it. The tests share no state and mostly use short
 * shell or Python scripts as children.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "proc_util/python.h"
#include "state/jobs.h"
#include "support/process_probe.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

using proc_util::Command;
using proc_util::Stdio;

// Takes the Command by value because it turns all three streams into pipes. A failed start is
// recorded and gives an empty string, since gtest's ASSERT macros cannot be used in a function
// that returns a value. The exit status and standard error are dropped, so callers judge by
// standard output alone.
std::string run_capture(Command cmd, std::string input = "") {
  cmd.in = Stdio::Pipe;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return {};
  auto out = proc_util::collect(*child, std::move(input));
  EXPECT_TRUE(out.has_value());
  return out ? out->out : std::string();
}

TEST(Spawn, ArgvEnvironmentAndWorkingFolderReachTheChildUnchanged) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv keep("TS_TEST_KEPT", "kept");
  Command cmd("/bin/sh");
  // The "sh" after the script fills $0, so the awkward string that follows is $1. It must arrive
  // as one argument with its blanks, quotes and substitutions untouched, which holds only if no
  // shell parses the command line.
  cmd.args = {"-c", R"sh(printf '%s|%s|%s|%s' "$1" "$TS_TEST_ADDED" "$TS_TEST_KEPT" "$(pwd -P)")sh", "sh",
              "a b; echo $(id) `x` \"q\""};
  // The value itself contains an equals sign, so only the first one may separate the name from the
  // value.
  cmd.env("TS_TEST_ADDED", "v=1");
  cmd.dir(dir.path());
  // pwd -P prints the path with symbolic links resolved, so the expected folder is made canonical
  // as well.
  auto want = "a b; echo $(id) `x` \"q\"|v=1|kept|" + std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(run_capture(cmd), want);
}

// A start that cannot happen is an error of spawn itself, not a child that exits with a failure
// code. This holds for a missing path, a name not found on PATH and a missing working folder.
TEST(Spawn, RefusedStartsGiveTheSystemErrorText) {
  auto missing = proc_util::spawn(Command("/nonexistent/python3"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  auto not_on_path = proc_util::spawn(Command("ts-no-such-program-xyz"));
  EXPECT_FALSE(not_on_path.has_value());
  Command bad_dir("/bin/true");
  // The program itself exists here, so only the folder can cause the refusal.
  bad_dir.dir("/nonexistent-dir-xyz");
  EXPECT_FALSE(proc_util::spawn(bad_dir).has_value());
}

// The session of the child as /proc says it: field 6 of its stat line.
TEST(Spawn, NewSessionMakesTheChildLeadItsOwnSession) {
  auto session_and_pid = [](bool fresh) {
    Command cmd("/bin/sh");
    // The process name in the stat line stands in parentheses and may contain blanks, so the
    // script cuts through the last ") " first. What remains starts at field 3, which puts field 6,
    // the session, in $4. $$ is the shell's own pid.
    cmd.args = {"-c", R"sh(read -r line < /proc/$$/stat; set -- ${line##*) }; echo "$4 $$")sh"};
    cmd.new_session = fresh;
    cmd.dies_with_program = !fresh;
    return run_capture(cmd);
  };
  std::istringstream fresh(session_and_pid(true));
  // The starting values differ on purpose: if the child printed nothing, they stay unequal and the
  // comparison fails instead of passing by accident.
  long sid = 0, pid = -1;
  fresh >> sid >> pid;
  EXPECT_EQ(sid, pid);
  std::istringstream inherited(session_and_pid(false));
  inherited >> sid >> pid;
  // Without a new session the child shares the session of the test program, which getsid(0) gives.
  EXPECT_EQ(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(sid, pid);
}

TEST(Spawn, StatusCarriesExitCodeOrSignal) {
  auto exit3 = proc_util::spawn(Command("/bin/sh").arg("-c").arg("exit 3"));
  ASSERT_TRUE(exit3.has_value());
  auto st = exit3->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());

  auto sleeper = proc_util::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(sleeper->kill());
  st = sleeper->wait();
  ASSERT_TRUE(st.has_value());
  // A child ended by a signal has no exit code, so code is -1 and signal tells which one it was.
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);
  // Once a child is reaped the system may give its pid to another process, so a late kill must
  // refuse rather than signal a stranger.
  EXPECT_FALSE(sleeper->kill()) << "a reaped child is never signalled again";
}

TEST(Spawn, WaitForAnswersTheStatusOrNothingAfterItsLimit) {
  auto quick = proc_util::spawn(Command("/bin/sh").arg("-c").arg("exit 3"));
  ASSERT_TRUE(quick);
  auto st = quick->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);

  auto slow = proc_util::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(slow);
  const auto t = std::chrono::steady_clock::now();
  // Running into the limit leaves the child running and still owned by the caller, which is why it
  // is killed and waited for below.
  EXPECT_FALSE(slow->wait_for(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(100));
  slow->kill();
  (void)slow->wait();
}

TEST(Spawn, ChildDroppedWithoutWaitIsReapedNotLeftAZombie) {
  // Kept outside the scope because the Child is gone by the time the pid is checked.
  pid_t pid;
  {
    auto child = proc_util::spawn(Command("/bin/sh").arg("-c").arg("sleep 0.1"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // A zombie keeps its pid until somebody waits for it, so the pid disappears only if dropping the
  // Child also arranged for the reaping.
  EXPECT_TRUE(testsupport::wait_until_gone(pid));
}

TEST(Spawn, ChildTiedToTheProgramOutlivesThePoolThreadThatStartedIt) {
  // The parent-death signal follows the starting thread, and pool threads
  // retire after idling: a child started from one must not die with it.
  std::optional<proc_util::Child> child;
  // join returns after the starting thread has ended, so from here on the child has lost the
  // thread that created it.
  std::thread([&] { child.emplace(*proc_util::spawn(Command("/bin/sleep").arg("30"))); }).join();
  ASSERT_TRUE(child);
  // Leaves time for a wrongly sent death signal to arrive. Without the pause the next check could
  // pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(testsupport::process_running(child->pid()));
  EXPECT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL) << "ended by our kill, not by the thread's end";
}

// A pipe holds far less than 1 MiB. If collect wrote all the input before reading, the child would
// block on its output and the parent on its input, so collect has to serve the three pipes
// together.
TEST(Collect, LargeInputAgainstAChildThatWritesFirstDoesNotDeadlock) {
  // The child writes 1 MiB to each output before it reads its 2 MiB input.
  std::string input(2 << 20, 'x');
  Command cmd(testsupport::ScriptedEngine::python());
  cmd.args = {"-c",
              "import sys\n"
              "sys.stdout.write('o' * (1 << 20)); sys.stdout.flush()\n"
              "sys.stderr.write('e' * (1 << 20)); sys.stderr.flush()\n"
              "data = sys.stdin.read()\n"
              "sys.stdout.write(str(len(data)))\n"};
  cmd.in = cmd.out = cmd.err = Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  auto out = proc_util::collect(*child, input);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success());
  // The 1,048,576 letters are followed by the length the child read, "2097152", which has 7
  // digits.
  EXPECT_EQ(out->out.size(), (1u << 20) + 7);
  EXPECT_EQ(out->out.substr(1 << 20), "2097152");
  // Standard error keeps its marked tail.
  EXPECT_TRUE(out->err.starts_with(proc_util::kCutMarker));
  // Only the end of the 1 MiB of error output is kept, so its size is exactly the tail limit plus
  // the marker put in front.
  EXPECT_EQ(out->err.size(), proc_util::kErrorTailBytes + proc_util::kCutMarker.size());
}

TEST(LineReader, SplitsLinesAndKeepsALastLineWithoutFeed) {
  Command cmd("/bin/sh");
  cmd.args = {"-c", "printf 'a\\n\\nb\\r\\nlast'"};
  cmd.out = Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  auto fd = child->take_stdout();
  // The reader gets just the raw descriptor, so fd must stay open for as long as lines are read.
  proc_util::LineReader reader(fd.get());
  std::vector<std::string> lines;
  while (auto l = reader.next()) lines.push_back(*l);
  // Only the line feed is removed: the empty line is kept, the carriage return stays in "b\r", and
  // the final text counts as a line although no feed follows it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\r", "last"}));
  EXPECT_TRUE(child->wait().has_value());
}

// A child that prints `script`'s output on standard output, as a pipe.
proc_util::Child printing(const std::string& script) {
  // Callers take the pipe with take_stdout, read it, and then wait for the child.
  Command cmd(testsupport::ScriptedEngine::python());
  cmd.args = {"-c", "import sys\n" + script};
  cmd.out = Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

TEST(OutputBounds, LineLongerThanTheBoundEndsReadingWithoutAPartialLine) {
  auto child = printing("sys.stdout.write('short\\n' + 'x' * 5000 + '\\nnever\\n')");
  auto fd = child.take_stdout();
  proc_util::LineReader reader(fd.get(), 4096);
  EXPECT_EQ(reader.next(), "short");
  EXPECT_EQ(reader.next(), std::nullopt);
  // next gives nothing both at the end of the output and at an oversized line, so too_long is what
  // tells the two apart.
  EXPECT_TRUE(reader.too_long());
  EXPECT_EQ(reader.next(), std::nullopt) << "nothing after the long line";
  // Closing the read end before waiting lets a child still stuck on a full pipe fail its write and
  // exit. Only the presence of a status is checked below, since such a child may not end in
  // success.
  fd.reset();
  EXPECT_TRUE(child.wait().has_value());

  auto exact = printing("sys.stdout.write('y' * 4096 + '\\n' + 'z' * 4096)");
  auto fd2 = exact.take_stdout();
  proc_util::LineReader at_bound(fd2.get(), 4096);
  // The bound counts the line without its feed, so 4096 characters still pass at a bound of 4096.
  EXPECT_EQ(at_bound.next(), std::string(4096, 'y'));
  EXPECT_EQ(at_bound.next(), std::string(4096, 'z')) << "a last line at the bound without a feed";
  EXPECT_FALSE(at_bound.too_long());
  EXPECT_TRUE(exact.wait().has_value());

  // A long line that arrives in pieces is measured whole.
  auto pieces = printing("import time\nfor p in ('01234', '56789', 'X\\n'):\n"
                         "    sys.stdout.write(p); sys.stdout.flush(); time.sleep(0.1)\n");
  auto fd3 = pieces.take_stdout();
  // The writes bring 5, 5 and 1 characters. None exceeds the bound of 10 alone, but the line adds
  // up to 11.
  proc_util::LineReader slow(fd3.get(), 10);
  EXPECT_EQ(slow.next(), std::nullopt);
  EXPECT_TRUE(slow.too_long());
  fd3.reset();
  EXPECT_TRUE(pieces.wait().has_value());
}

TEST(OutputBounds, ErrorTailIsCutAtACharacterAndMarked) {
  struct Case { std::string script; std::size_t keep; std::string want_start, want_end; };
  // In the third row the output is 303 bytes and the last 64 are kept: 3 for END and 61 before it,
  // which is 20 whole characters and 1 stray byte. The stray byte is dropped, leaving 63 bytes
  // after the marker. The second row is exactly as long as the limit and therefore gets no marker.
  const Case cases[] = {
      {"sys.stdout.write('short')", 64, "short", "short"},
      {"sys.stdout.write('a' * 64)", 64, "a", "a"},
      // 3-byte characters: a cut in the middle of one drops its rest.
      {"sys.stdout.write('早' * 100 + 'END')", 64, std::string(proc_util::kCutMarker) + "早", "早END"},
      {"sys.stdout.write('b' * 300000 + 'tail')", 1000, std::string(proc_util::kCutMarker) + "b", "btail"},
  };
  for (const auto& c : cases) {
    auto child = printing(c.script);
    auto fd = child.take_stdout();
    std::string text = proc_util::read_tail(fd.get(), c.keep);
    fd.reset();
    EXPECT_TRUE(child.wait().has_value());
    EXPECT_TRUE(text.starts_with(c.want_start)) << c.script << ": " << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with(c.want_end)) << c.script;
    // An upper limit rather than an exact size, because dropping a split character can leave the
    // text a little shorter than the limit.
    EXPECT_LE(text.size(), c.keep + proc_util::kCutMarker.size());
    EXPECT_TRUE(util::is_valid_utf8(text)) << c.script;
  }
}

// The child writes 65 MiB and then sleeps for two minutes. Finishing well before that shows that
// collect stops at the bound and kills the child instead of waiting for it to end.
TEST(OutputBounds, OutputPastTheBoundKillsAndReapsTheChild) {
  Command cmd(testsupport::ScriptedEngine::python());
  cmd.args = {"-c",
              "import sys, time\n"
              "chunk = 'o' * (1 << 20)\n"
              "for _ in range(65): sys.stdout.write(chunk)\n"
              "sys.stdout.flush(); time.sleep(120)\n"};
  cmd.in = cmd.out = cmd.err = Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto out = proc_util::collect(*child, "");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), proc_util::output_too_large_text());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(child->kill()) << "already reaped by collect";
  // Checked at once, without polling, because collect must have reaped the child before it
  // returned the error.
  EXPECT_FALSE(testsupport::process_exists(child->pid()));
}

TEST(PythonCommand, AddsTheUtf8EnvironmentAndNothingElse) {
  auto cmd = proc_util::python_command("/opt/py/bin/python3");
  EXPECT_EQ(cmd.program, "/opt/py/bin/python3");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_FALSE(cmd.cwd.has_value());
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The whole list is compared, order included, so a further variable added to the Python
  // environment fails here.
  EXPECT_EQ(cmd.env_add, (Env{{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_EQ(cmd.in, Stdio::Inherit);
}

TEST(CleanDisplayPath, DropsVerbatimPrefixesAndReplacesInvalidBytes) {
  struct Case { std::string in, out; };
  // The UNC form keeps its leading double backslash while the other form loses the prefix
  // entirely. A prefix without its last backslash is left alone. The invalid byte FF becomes
  // U+FFFD, written as EF BF BD, and the valid three-byte character passes unchanged.
  const Case cases[] = {
      {"", ""},
      {R"(\\?\C:\cases\a.pdf)", R"(C:\cases\a.pdf)"},
      {R"(\\?\UNC\server\share\f.pdf)", R"(\\server\share\f.pdf)"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {"/Users/x/\xE6\xA1\x88.pdf", "/Users/x/\xE6\xA1\x88.pdf"},
      {"/tmp/bad\xFF.pdf", "/tmp/bad\xEF\xBF\xBD.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(proc_util::clean_display_path(c.in), c.out) << c.in;
}

TEST(JobRegistry, CancelReachesOnlyTheRegisteredJobUntilItIsRemoved) {
  state::JobRegistry jobs;
  auto a = jobs.register_job("job_a");
  auto b = jobs.register_job("job_b");
  EXPECT_TRUE(jobs.cancel_job("job_a"));
  EXPECT_TRUE(a->cancelled);
  EXPECT_FALSE(b->cancelled);
  EXPECT_TRUE(jobs.cancel_job("job_a")) << "a second cancel still answers true while registered";

  // Registering an id again gives a new control with its flag clear, and later cancels for that id
  // go to the new one.
  auto a2 = jobs.register_job("job_a");  // replaces; the old control is not cancelled again
  EXPECT_FALSE(a2->cancelled);
  EXPECT_TRUE(jobs.cancel_job("job_a"));
  EXPECT_TRUE(a2->cancelled);

  jobs.remove_job("job_b");
  EXPECT_FALSE(jobs.cancel_job("job_b")) << "a job whose thread ended";
  EXPECT_FALSE(jobs.cancel_job(""));
  EXPECT_FALSE(b->cancelled);
}

TEST(JobRegistry, RemovedJobCountsAsUnfinishedWhileItsThreadHoldsTheControl) {
  // A job removes its entry before its closing event: whoever waits for
  // every job to end must wait for that event too.
  state::JobRegistry jobs;
  auto a = jobs.register_job("job_a");
  auto replaced = jobs.register_job("job_b");
  auto b = jobs.register_job("job_b");
  // Counts controls still held, not ids: a, the replaced job_b and the new job_b make three
  // although only two ids are registered.
  EXPECT_EQ(jobs.unfinished(), 3u);
  jobs.remove_job("job_a");
  jobs.remove_job("job_b");
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_EQ(jobs.unfinished(), 3u);
  // Releasing a and the replaced control brings the count from 3 to 1, and the last release brings
  // it to 0.
  a.reset();
  replaced.reset();
  EXPECT_EQ(jobs.unfinished(), 1u);
  b.reset();
  EXPECT_EQ(jobs.unfinished(), 0u);
}

TEST(JobControl, CancelKillsTheHeldChildWhichStaysForTheJobToReap) {
  state::JobControl control;
  auto child = proc_util::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child.has_value());
  // The pid is copied before the Child is moved into the control.
  pid_t pid = child->pid();
  control.set_child(std::move(*child));
  // cancel sends the signal but does not wait, so the control still has the child afterwards and
  // its status can be read by whoever takes it.
  control.cancel();
  auto held = control.take_child();
  ASSERT_TRUE(held.has_value());
  auto st = held->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(control.take_child().has_value());
  EXPECT_TRUE(testsupport::wait_until_gone(pid));
}

TEST(JobControl, ReplacedChildIsReleasedAndReapedNotKilled) {
  state::JobControl control;
  testsupport::TempDir dir;
  auto marker = dir / "finished";
  // The marker's path is the first argument after the script and so becomes $0. The file appears
  // only if the shell survives its sleep.
  auto first = proc_util::spawn(Command("/bin/sh").arg("-c").arg("sleep 0.2; touch \"$0\"").arg(marker.string()));
  ASSERT_TRUE(first.has_value());
  pid_t first_pid = first->pid();
  control.set_child(std::move(*first));
  auto second = proc_util::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(second.has_value());
  control.set_child(std::move(*second));
  // This wait has to come before the marker check: while the first child is still sleeping the
  // file does not exist yet.
  EXPECT_TRUE(testsupport::wait_until_gone(first_pid)) << "the released child must not stay a zombie";
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the released child ran to its end";
  // The cancel must reach the second child, the one held now. Otherwise the wait below would last
  // the full 30 seconds.
  control.cancel();
  auto held = control.take_child();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->wait().has_value());
}

}  // namespace
