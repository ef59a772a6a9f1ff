// Test support: looking at processes through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proc_util/process.h"

namespace testsupport {

// True while /proc/<pid> exists (a zombie still exists).
bool process_exists(pid_t pid);
// Waits until /proc/<pid> is gone; false when it is still there at the deadline.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True while the process runs: it exists and has not ended (an orphan that
// ended may stay a zombie when nothing reaps it).
bool process_running(pid_t pid);
// Waits until the process no longer runs; false when it still does at the deadline.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The children of this process that have ended but were not reaped.
std::vector<pid_t> zombie_children();

// A command that runs `program` (its arguments appended by the caller) with
// its address space limited to `bytes`.
proc_util::Command with_address_space_limit(const std::string& program, std::uint64_t bytes);

// Runs `work` in a forked child whose address space may grow at most
// `extra_bytes` past this process's own; true when `work` returned true
// there (false when it returned false, threw, or the child died).
bool runs_within_memory(std::uint64_t extra_bytes, const std::function<bool()>& work);

}  // namespace testsupport
