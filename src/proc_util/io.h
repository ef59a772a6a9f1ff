// Reading and writing the pipes of a child process.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "proc_util/process.h"

namespace proc_util {

// What a child's output may hold in memory: a one-shot call's standard
// output, one line of a streaming run, the tail of standard error that is
// kept. Past the first two the run fails and the child is killed and reaped.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kErrorTailBytes = std::size_t{64} << 10;
// Put before the kept tail of standard error when its start was dropped.
inline constexpr std::string_view kCutMarker = "…（前文已截断）\n";

// The failures of a run whose output outgrew the bounds.
std::string output_too_large_text();
std::string line_too_long_text();

// Writes all of `data`; false when the pipe refused it (EPIPE and the like).
bool write_all(int fd, std::string_view data);

// Reads a pipe to its end. The error is the system error text, or
// output_too_large_text() once more than `limit` bytes arrived (reading
// stops there).
std::expected<std::string, std::string> read_all(int fd, std::size_t limit = kMaxOutputBytes);

// Reads a pipe to its end and keeps only its last `keep` bytes, cut at the
// start of a UTF-8 character; a cut text begins with kCutMarker.
std::string read_tail(int fd, std::size_t keep = kErrorTailBytes);

// Reads raw lines (without the line feed) as they arrive.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  // The next line; nothing at the end of output, when reading fails or when
  // a line outgrows `max_line` (too_long() then says so, and the rest is
  // not read). A last line without a line feed is returned too.
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  bool too_long() const { return too_long_; }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // no line feed in buf_[start_, scanned_)
  bool eof_ = false;
  bool failed_ = false;
  bool too_long_ = false;
};

// Reads a pipe to its end on a thread of its own, so a chatty child never
// blocks on it while another pipe is read. join() returns what was read:
// its last kErrorTailBytes (read_tail), for this drains standard error.
class Drainer {
 public:
  Drainer() = default;
  // The thread owns the descriptor and closes it at the end. An empty Fd
  // gives empty text at once.
  explicit Drainer(Fd fd);
  Drainer(Drainer&&) = default;
  Drainer& operator=(Drainer&&) = default;
  ~Drainer();
  std::string join();
  // Lets the thread finish on its own; join() then returns empty text.
  void detach();

 private:
  std::thread thread_;
  std::shared_ptr<std::string> text_;
};

// Writes `data` to a pipe on a thread of its own, then closes the pipe.
class StdinWriter {
 public:
  StdinWriter() = default;
  StdinWriter(Fd fd, std::string data);
  StdinWriter(StdinWriter&&) = default;
  StdinWriter& operator=(StdinWriter&&) = default;
  ~StdinWriter();
  // Waits for the write; the system error text when it failed (the child
  // stopped reading), which most callers ignore.
  std::optional<std::string> join();
  void detach();

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> failure_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // Why standard input could not be written in full; nothing when it was.
  std::optional<std::string> stdin_failure;
};

// Runs a started child to its end: standard input written from its own
// thread (when it is a pipe), standard error drained concurrently (its
// tail kept), standard output read here, then the child waited for.
// Standard output past `out_limit` bytes kills the child; it is reaped and
// the answer is output_too_large_text().
std::expected<Output, std::string> collect(Child& child, std::string stdin_data,
                                           std::size_t out_limit = kMaxOutputBytes);

}  // namespace proc_util
