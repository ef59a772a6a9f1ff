// Running a started child to its end within a time limit, with its output
// kept up to a cap: for children that may hang or talk without end (a
// self-check of an outside program, a service manager that does not answer).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proc_util/io.h"
#include "proc_util/process.h"

namespace proc_util {

struct BoundedFailure {
  enum Kind { TimedOut, WriteFailed, WaitFailed } kind;
  std::string text;  // the system error text (empty for TimedOut)
};

// Writes `input` to the child's standard input (when it is a pipe) and
// closes it, reads standard output and standard error together until both
// end, and waits for the child. Each stream keeps its first `cap` bytes;
// the rest is read and dropped, so the child never blocks on a full pipe.
// When `limit` passes first, or the input cannot be written, the child is
// killed and reaped before the failure is answered; a child that is never
// waited for is never left behind. WaitFailed: the child's end could not be
// learnt (it was reaped elsewhere).
std::expected<Output, BoundedFailure> run_bounded(Child& child, std::string_view input,
                                                  std::chrono::milliseconds limit, std::size_t cap);

}  // namespace proc_util
