// Child processes: an argv vector, environment additions, a working folder
// and pipes; by default tied to the program's life. Every child is reaped: one that is dropped
// before it was waited for is handed to a reaper thread, so none is left a
// zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proc_util {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

// How a child is started. Arguments never pass through a shell.
struct Command {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_add;  // on top of this process's environment
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child is killed when this program ends, however it ends (kill -9
  // included), so no engine outlives the application. Off only for what
  // must outlive it: a folder or file opened in the user's own programs, a
  // service that other clients use.
  bool dies_with_program = true;
  // The child leads a process group of its own, so that kill_group() also
  // ends what it started (a wrapper that does not pass signals on).
  bool own_process_group = false;
  // The child leads a session of its own (setsid), so no terminal hang-up
  // or signal to our process group reaches it.
  bool new_session = false;

  explicit Command(std::string prog) : program(std::move(prog)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& env(std::string k, std::string v) { env_add.push_back({std::move(k), std::move(v)}); return *this; }
  Command& dir(std::filesystem::path p) { cwd = std::move(p); return *this; }
};

struct ExitStatus {
  int code = -1;    // exit code, -1 when ended by a signal
  int signal = 0;   // the signal that ended it, 0 otherwise
  bool success() const { return signal == 0 && code == 0; }
};

class Child {
 public:
  Child(pid_t pid, Fd in, Fd out, Fd err);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Closes the pipes; a child not yet waited for is reaped in the background.
  ~Child();

  pid_t pid() const { return pid_; }
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }
  void close_pipes();

  // Sends SIGKILL. Returns false when the child was already reaped or the
  // signal could not be sent.
  bool kill();
  // Sends SIGKILL to the child's process group (started with
  // own_process_group). Returns false as kill() does.
  bool kill_group();
  // Blocks until the child ends; the error is the system error text.
  std::expected<ExitStatus, std::string> wait();
  // The status when the child has ended, nothing while it runs (or when it
  // cannot be asked).
  std::optional<ExitStatus> try_wait();
  // As try_wait(), but a failure to ask is the system error text: ECHILD
  // when the child was reaped elsewhere (as when SIGCHLD is ignored).
  std::expected<std::optional<ExitStatus>, std::string> try_wait_checked();
  // Checks at once and then every `poll` until the child has ended or
  // `limit` has passed since the first check; as try_wait() answers.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(20));

 private:
  pid_t pid_;
  Fd in_, out_, err_;
  std::mutex mutex_;  // guards reaped_ against kill() racing wait()
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Starts the command. The error is the system error text (as strerror says
// it). A child that dies with the program is started from one thread that
// lives as long as the process (see child_start.h).
std::expected<Child, std::string> spawn(const Command& cmd);

// Text of an errno value.
std::string errno_text(int err);

}  // namespace proc_util
