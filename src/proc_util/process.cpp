/*
 * Starts child processes and follows them until they are reaped. spawn() creates the requested
 * pipes, assembles the arguments and environment into a start plan, and returns a Child that holds
 * this process's pipe ends. From then on, kill(), wait() and try_wait() share the pid, the reaped
 * flag and the stored status under one mutex, so a signal is sent only while the pid is not marked
 * as reaped.
 */
#include "proc_util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "proc_util/child_start.h"

extern char** environ;

namespace proc_util {

Command& Command::arg(std::string a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::env(std::string k, std::string v) {
  env_add.emplace_back(std::move(k), std::move(v));
  return *this;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, a self-move would close the descriptor before taking it over.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string errno_text(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU form
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

namespace {

ExitStatus from_wait_status(int status) {
  ExitStatus st;
  // An exit with code 3 gives code 3 and signal 0; an end by SIGKILL leaves code at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  return st;
}

// Writes to a pipe whose reader has gone must fail with EPIPE, not end us.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The map holds the values and `order` the sequence of names. When environ repeats a name, its
// first entry wins.
std::vector<std::string> build_environment(const Command& cmd) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    auto key = kv.substr(0, eq);
    if (env.emplace(key, kv.substr(eq + 1)).second) order.push_back(key);
  }
  for (const auto& k : cmd.env_remove) env.erase(k);
  // Overriding an inherited name keeps its place: A=1, B=2 with A=3 added gives A=3, B=2.
  for (const auto& [k, v] : cmd.env_add) {
    if (!env.contains(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    auto it = env.find(k);
    // Removed names are still listed in `order`; the failed lookup is what leaves them out.
    if (it != env.end()) out.push_back(k + "=" + it->second);
  }
  return out;
}

struct PipePair {
  Fd read, write;
};

std::expected<PipePair, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is created. Set later, a child started meanwhile by another
  // thread could inherit a write end, and the reader would not see the end of the data.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Child::Child(pid_t pid, Fd in, Fd out, Fd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {
  // A mutex cannot be moved, so the new Child has its own and copies the state under the source's
  // lock. The pid and pipes were taken before that, so no other thread may be using the source.
  std::lock_guard<std::mutex> l(o.mutex_);
  reaped_ = o.reaped_;
  status_ = o.status_;
  o.reaped_ = true;  // the moved-from shell owns no process
  o.pid_ = -1;
}

Child::~Child() {
  close_pipes();
  bool reaped;
  {
    std::lock_guard<std::mutex> l(mutex_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    // The detached thread outlives this object, so it gets a copy of the pid. Waiting here instead
    // would block the destructor until the child ends.
    pid_t pid = pid_;
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to spare: reap it if it has already ended, else leave it.
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
  }
}

void Child::close_pipes() {
  in_.reset();
  out_.reset();
  err_.reset();
}

bool Child::kill() {
  std::lock_guard<std::mutex> l(mutex_);
  // The lock is held across the signal as well, so wait() cannot reap the child between this test
  // and the kill.
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

bool Child::kill_group() {
  // While the leader is not reaped its process group id cannot be reused.
  std::lock_guard<std::mutex> l(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  // A negative pid addresses the process group with that id, which exists only if the child leads
  // its own group.
  return ::kill(-pid_, SIGKILL) == 0;
}

std::expected<ExitStatus, std::string> Child::wait() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The stored status lets wait() be called again after the child was reaped, with the same
    // answer.
    if (status_) return *status_;
    if (reaped_) return std::unexpected(errno_text(ECHILD));
  }
  in_.reset();  // a child waiting for the end of its input must see it
  // Wait without reaping first, then reap under the lock: kill() never
  // signals a pid that was already reaped (and might be reused).
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the ended child as a zombie, so its pid stays reserved. The lock is not held
    // during this long wait, so another thread can still call kill() to end it.
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> l(mutex_);
  int status = 0;
  if (r == 0) {
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
  }
  if (r < 0) {
    int err = errno;
    // ECHILD means there is no such child left to wait for. Marking it reaped stops kill() from
    // signalling a pid that may belong to another process by now.
    if (err == ECHILD) reaped_ = true;
    return std::unexpected(errno_text(err));
  }
  reaped_ = true;
  status_ = from_wait_status(status);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  auto st = try_wait_checked();
  // A failure to ask becomes an empty answer here, the same as for a running child;
  // try_wait_checked() keeps them apart.
  return st ? *st : std::nullopt;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait_checked() {
  std::lock_guard<std::mutex> l(mutex_);
  if (status_) return status_;
  if (reaped_) return std::unexpected(errno_text(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs; that case falls through to the empty
  // result.
  if (r == pid_) {
    reaped_ = true;
    status_ = from_wait_status(status);
    return status_;
  }
  if (r < 0) {
    int err = errno;
    if (err == ECHILD) reaped_ = true;
    return std::unexpected(errno_text(err));
  }
  return std::nullopt;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    // Asking before looking at the clock means a zero limit still checks once. The wait can
    // overrun by about one poll: a limit of 50 ms with a poll of 20 ms checks near 0, 20, 40 and
    // 60 ms.
    if (auto st = try_wait()) return st;
    if (std::chrono::steady_clock::now() - first >= limit) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

std::expected<Child, std::string> spawn(const Command& cmd) {
  ignore_sigpipe_once();
  std::optional<PipePair> pin, pout, perr;
  for (auto [which, slot] : {std::pair{cmd.in, &pin}, std::pair{cmd.out, &pout}, std::pair{cmd.err, &perr}}) {
    if (which != Stdio::Pipe) continue;
    auto p = make_pipe();
    // Pipes made in earlier rounds are closed by their destructors on this return.
    if (!p) return std::unexpected(p.error());
    slot->emplace(std::move(*p));
  }

  detail::StartPlan plan;
  auto wire = [&](Stdio mode, std::optional<PipePair>& pipe, int target, bool child_reads) {
    // The child gets the read end for its standard input but the write end for its outputs; this
    // process keeps the opposite ends.
    if (mode == Stdio::Pipe) plan.stdio[target] = child_reads ? pipe->read.get() : pipe->write.get();
    plan.stdio_null[target] = mode == Stdio::Null;
  };
  wire(cmd.in, pin, 0, true);
  wire(cmd.out, pout, 1, false);
  wire(cmd.err, perr, 2, false);
  // The plan holds raw pointers into this string and the vectors below, so they must stay alive
  // and unchanged until start_child() returns.
  std::string cwd;
  if (cmd.cwd) {
    cwd = cmd.cwd->string();
    plan.cwd = cwd.c_str();
  }

  std::vector<std::string> env = build_environment(cmd);
  std::vector<char*> envp;
  // Pointers are taken only once `env` is complete, because a growing vector moves its strings and
  // would leave them dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.candidates = detail::program_candidates(cmd.program);
  plan.dies_with_program = cmd.dies_with_program;
  plan.own_process_group = cmd.own_process_group;
  plan.new_session = cmd.new_session;

  // The child starts with default signal handling and nothing blocked,
  // whatever this process set.
  auto pid = detail::start_child(plan);
  if (!pid) return std::unexpected(errno_text(pid.error()));

  // The child's pipe ends stay behind in the local pairs and close on return. If this process kept
  // a write end of the output open, reading it would never reach the end.
  return Child(*pid, pin ? std::move(pin->write) : Fd(), pout ? std::move(pout->read) : Fd(),
               perr ? std::move(perr->read) : Fd());
}

}  // namespace proc_util
