// Reading and writing the pipes of a child process.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "proc_util/process.h"

namespace proc_util {

// Writes all of `data`; false when the pipe refused it (EPIPE and the like).
bool write_all(int fd, std::string_view data);

// Reads a pipe to its end. The error is the system error text.
std::expected<std::string, std::string> read_all(int fd);

// The longest line a job reads from an engine: 16 MiB.
inline constexpr std::size_t kMaxJobLineBytes = std::size_t{16} << 20;

// Reads raw lines (without the line feed) as they arrive.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxJobLineBytes) : fd_(fd), max_line_(max_line) {}
  // The next line; nothing at the end of output, when reading fails or when
  // a line grows past the bound (too_long() then tells, and nothing more is
  // read). A last line without a line feed is returned too.
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  bool too_long() const { return too_long_; }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool eof_ = false;
  bool failed_ = false;
  bool too_long_ = false;
};

// Reads a pipe to its end on a thread of its own, so a chatty child never
// blocks on it while another pipe is read. join() returns what was read.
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
// A failed write is ignored (the child stopped reading).
class StdinWriter {
 public:
  StdinWriter() = default;
  StdinWriter(Fd fd, std::string data);
  StdinWriter(StdinWriter&&) = default;
  StdinWriter& operator=(StdinWriter&&) = default;
  ~StdinWriter();
  void join();
  void detach();

 private:
  std::thread thread_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a started child to its end: standard input written from its own
// thread (when it is a pipe), standard error drained concurrently, standard
// output read here, then the child waited for.
std::expected<Output, std::string> collect(Child& child, std::string stdin_data);

}  // namespace proc_util
