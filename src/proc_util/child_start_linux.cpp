#include "proc_util/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace proc_util::detail {

namespace {

// The child shares our memory until its program runs (CLONE_VM | CLONE_VFORK,
// as posix_spawn does), on a stack of its own.
constexpr std::size_t kChildStack = 256 * 1024;

struct ChildState {
  const StartPlan* plan;
  pid_t parent;
  int error;        // set by the child when it gives up before its program runs
  int report = -1;  // where a forked child writes that error instead
};

[[noreturn]] void give_up(ChildState* st, int err) {
  st->error = err;
  if (st->report >= 0) (void)!::write(st->report, &err, sizeof err);
  ::_exit(127);
}

int child_main(void* arg) {
  auto* st = static_cast<ChildState*>(arg);
  const StartPlan& plan = *st->plan;
  // Our handlers must never run in the child: it still shares our memory.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  if (plan.dies_with_program) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(st, errno);
    // The program ended before the request took hold: nobody will end us.
    if (::getppid() != st->parent) ::_exit(127);
  }
  // A new session is also a new process group of which the child is leader.
  if (plan.new_session) {
    if (::setsid() < 0) give_up(st, errno);
  } else if (plan.own_process_group && ::setpgid(0, 0) != 0) {
    give_up(st, errno);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio[target];
    if (plan.stdio_null[target]) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) give_up(st, errno);
    }
    if (fd < 0) continue;
    // dup2 clears close-on-exec on the copy; a descriptor already in place
    // keeps its own flag, so clear it there.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) give_up(st, errno);
    if (plan.stdio_null[target] && fd != target) ::close(fd);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) give_up(st, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a missing or refused candidate passes to the next one.
  int err = ENOENT;
  bool refused = false;
  for (const auto& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv, plan.envp);
    err = errno;
    if (err == EACCES) refused = true;
    else if (err != ENOENT && err != ENOTDIR) break;
  }
  give_up(st, refused && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers cannot follow a child that shares our memory on a stack of
// its own: ThreadSanitizer books its start as a fork on the cloning thread,
// whose locks it then no longer sees, and reports races that are none;
// AddressSanitizer takes the small stack for a broken one and reports its
// own bookkeeping there. Their builds fork, and learn why a child gave up
// through a pipe that closes when the program runs.
std::expected<pid_t, int> clone_child(const StartPlan& plan, char*) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  ChildState st{&plan, ::getpid(), 0, report[1]};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    child_main(&st);
  }
  const int fork_error = errno;
  ::close(report[1]);
  int err = 0;
  ssize_t n = 0;
  while (pid > 0 && (n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (pid < 0) return std::unexpected(fork_error);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}
#else
// Runs the child on `stack` and waits until its program runs or it gives up.
std::expected<pid_t, int> clone_child(const StartPlan& plan, char* stack) {
  ChildState st{&plan, ::getpid(), 0};
  pid_t pid = ::clone(child_main, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &st);
  if (pid < 0) return std::unexpected(errno);
  if (st.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(st.error);
  }
  return pid;
}
#endif

char* map_stack() {
  void* p = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Clones with every signal blocked, so no handler of ours runs in the child
// before it has reset them.
std::expected<pid_t, int> clone_blocked(const StartPlan& plan, char* stack) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto r = clone_child(plan, stack);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

// The thread that starts every child tied to the program. It never ends.
class Starter {
 public:
  static Starter* get() {
    static Starter* starter = [] {
      auto* s = new Starter();  // never destroyed: the thread outlives every caller
      try {
        std::thread([s] { s->loop(); }).detach();
      } catch (...) {
        delete s;
        return static_cast<Starter*>(nullptr);
      }
      return s;
    }();
    return starter;
  }

  std::expected<pid_t, int> run(const StartPlan& plan) {
    Job job{&plan};
    std::unique_lock<std::mutex> l(mutex_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const StartPlan* plan;
    std::expected<pid_t, int> result = std::unexpected(EAGAIN);
    bool done = false;
  };

  void loop() {
    char* stack = map_stack();
    for (;;) {
      std::unique_lock<std::mutex> l(mutex_);
      cv_.wait(l, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      std::expected<pid_t, int> result = std::unexpected(ENOMEM);
      if (stack != nullptr) result = clone_blocked(*job->plan, stack);
      l.lock();
      job->result = result;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

}  // namespace

std::expected<pid_t, int> start_child(const StartPlan& plan) {
  if (plan.dies_with_program) {
    if (Starter* starter = Starter::get()) return starter->run(plan);
    return std::unexpected(EAGAIN);
  }
  char* stack = map_stack();
  if (stack == nullptr) return std::unexpected(ENOMEM);
  auto r = clone_blocked(plan, stack);
  ::munmap(stack, kChildStack);
  return r;
}

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace proc_util::detail
