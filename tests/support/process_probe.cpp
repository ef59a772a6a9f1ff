/*
 * Answers questions about processes from /proc and runs work under an address-space limit. One
 * stat reader tells running processes from ended ones, and one polling loop serves both waits. A
 * limit is set either by wrapping a program's command in prlimit or by forking this process and
 * limiting the child alone.
 */
#include "support/process_probe.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

namespace {

// The state letter and parent of a process from /proc/<pid>/stat; state 0
// when it is gone.
std::pair<char, pid_t> stat_of(const std::filesystem::path& proc_dir) {
  std::ifstream stat(proc_dir / "stat");
  std::string text;
  // A process can vanish between being listed and being read; the failed open then ends here as
  // state 0.
  if (!std::getline(stat, text)) return {0, 0};
  // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  // For "42 (a b) S 7 ..." this leaves " S 7 ...", which reads as state S and parent 7.
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// Polls until `still` turns false; false when it holds at the deadline.
template <class F>
bool wait_while(F still, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition comes before the deadline, so even a zero limit checks once.
  while (still()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_while([pid] { return process_exists(pid); }, limit);
}

bool process_running(pid_t pid) {
  const char state = stat_of("/proc/" + std::to_string(pid)).first;
  return state != 0 && state != 'Z' && state != 'X';
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit) {
  return wait_while([pid] { return process_running(pid); }, limit);
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto [state, ppid] = stat_of(entry.path());
    // Entries that are no process have no stat file and give state 0, so stoi sees only numeric
    // names.
    if (state == 'Z' && ppid == self) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

proc_util::Command with_address_space_limit(const std::string& program, std::uint64_t bytes) {
  proc_util::Command cmd("/usr/bin/prlimit");
  // The "--" ends prlimit's own options, so what the caller appends goes to the program.
  cmd.args = {"--as=" + std::to_string(bytes), "--", program};
  return cmd;
}

bool runs_within_memory(std::uint64_t extra_bytes, const std::function<bool()>& work) {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;  // the first field: the whole address space
  // The limit counts what is already mapped, so the current size is added in: 50000 pages of 4096
  // bytes plus 1000000 extra gives 205800000.
  const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlimit l{limit, limit};
    bool ok = false;
    try {
      // The limit must be in force before `work` starts; if it cannot be set, `work` is not run.
      // An exception stops here, so the forked copy never unwinds into the test runner, and _exit
      // then skips the exit handlers it inherited.
      ok = ::setrlimit(RLIMIT_AS, &l) == 0 && work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
