// How spawn() starts a child: the part that runs between the fork and the
// program, which may only make system calls.
//
// A child that must die with the program asks the kernel for SIGKILL when
// its parent ends (PR_SET_PDEATHSIG on Linux). The kernel sends it when the
// *thread* that started the child ends, not the process, and pool threads
// retire after idling; so such children are started from one thread that
// lives as long as the process. A child whose program ended before it
// asked gives up at once instead of running on.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace proc_util::detail {

// Everything the child needs, prepared by the caller.
struct StartPlan {
  std::vector<std::string> candidates;  // paths tried in order (the PATH search)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};                 // put in place of 0, 1, 2; -1 keeps ours
  bool stdio_null[3] = {false, false, false};  // /dev/null in place of 0, 1, 2
  const char* cwd = nullptr;
  bool dies_with_program = true;
  bool own_process_group = false;
  bool new_session = false;
};

// Starts the child. Its process id, or the errno that stopped it before its
// program ran (the child has then been reaped).
std::expected<pid_t, int> start_child(const StartPlan& plan);

// The paths to try for `program`: itself when it holds a '/', else the name
// in each folder of this process's PATH in turn.
std::vector<std::string> program_candidates(const std::string& program);

}  // namespace proc_util::detail
