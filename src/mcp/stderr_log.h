// The standard error of a long-running child: kept in memory while the
// child starts (for the message when it fails), then appended to a log file
// that is kept under 1 MiB. A thread of its own reads the pipe until the
// child closes it, so the child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "proc_util/process.h"

namespace mcp {

class ChildStderr {
 public:
  static constexpr std::uintmax_t kMaxLogBytes = 1u << 20;

  // Starts reading `fd` (the thread owns it and closes it at the end).
  explicit ChildStderr(proc_util::Fd fd);

  // What the child wrote (up to 64 KiB), after waiting up to `wait` for it
  // to close the pipe.
  std::string text_after_exit(std::chrono::milliseconds wait);

  // From now on the output goes to `log`, what was kept first. A log that
  // already holds 1 MiB or more is begun afresh; writing stops at 1 MiB
  // and later output is read and dropped.
  void to_log(const std::filesystem::path& log);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mcp
