// Linux side of the crash recorder: a terminate handler, handlers for the
// fatal signals and the writer they share, which uses async-signal-safe
// calls only (open, read, write, close, rename, unlink, mkdir, clock_gettime,
// prctl, gettid) and static buffers, so that it works from a signal handler
// and after the heap is damaged.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>

#include "telemetry/crash_recorder.h"
#include "telemetry/spool.h"
#include "telemetry/spool_lock.h"

namespace telemetry {

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_installed{false};
char g_spool_path[PATH_MAX];
char g_spool_tmp_path[PATH_MAX];
char g_spool_dir[PATH_MAX];
char g_process_name[17];  // the main thread's name: other threads carrying it were never named
struct sigaction g_previous[kFatalSignals.size()];
std::terminate_handler g_previous_terminate = nullptr;

// A thread records at most one crash: abort() after an uncaught exception
// raises SIGABRT on the same thread, which must not record a second time.
thread_local bool t_recorded = false;

// Holds the spool file while the newest lines are kept (200 lines of at most a
// few KiB each in practice); a larger file is appended to instead.
char g_file_buf[1 << 20];
char g_line_buf[2048];

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads the whole spool into g_file_buf; -1 when it does not fit.
ssize_t read_spool() {
  int fd = open(g_spool_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t n = 0;
  while (true) {
    if (n == sizeof g_file_buf) {
      char probe;
      ssize_t more = read(fd, &probe, 1);
      close(fd);
      return more == 0 ? static_cast<ssize_t>(n) : -1;
    }
    ssize_t r = read(fd, g_file_buf + n, sizeof g_file_buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  close(fd);
  return static_cast<ssize_t>(n);
}

// Packs the newest `keep` non-blank lines, trimmed, to the front of
// g_file_buf, each followed by a line feed; returns the packed length.
std::size_t keep_newest_lines(std::size_t len, std::size_t keep) {
  // Walk backwards to find where the kept lines start.
  std::size_t count = 0, start = len;
  std::size_t end = len;
  while (end > 0 && count < keep) {
    std::size_t b = end;
    while (b > 0 && g_file_buf[b - 1] != '\n') --b;
    bool blank = true;
    for (std::size_t i = b; i < end; ++i)
      if (!is_blank(g_file_buf[i])) blank = false;
    if (!blank) {
      ++count;
      start = b;
    }
    end = b > 0 ? b - 1 : 0;
  }
  std::size_t out = 0;
  for (std::size_t pos = start; pos < len;) {
    std::size_t e = pos;
    while (e < len && g_file_buf[e] != '\n') ++e;
    std::size_t a = pos, z = e;
    while (a < z && is_blank(g_file_buf[a])) ++a;
    while (z > a && is_blank(g_file_buf[z - 1])) --z;
    if (z > a) {
      std::memmove(g_file_buf + out, g_file_buf + a, z - a);
      out += z - a;
      g_file_buf[out++] = '\n';
    }
    pos = e + 1;
  }
  return out;
}

// Appends one line to the spool, keeping the newest 200, under the spool
// lock. Skips the record when the lock cannot be had (the faulting thread
// may hold it itself).
void write_crash_line(const char* line, std::size_t len) {
  if (!g_installed.load() || len == 0) return;
  if (!spool_lock().try_lock_from_signal(2000)) return;
  if (mkdir(g_spool_dir, 0700) == 0) chmod(g_spool_dir, 0700);
  ssize_t have = read_spool();
  if (have < 0) {
    int fd = open(g_spool_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);  // owner-only whatever the umask
      write_all(fd, line, len) && write_all(fd, "\n", 1);
      close(fd);
    }
  } else {
    // Written beside the spool and renamed over it: a process that dies
    // half-way (the fault's usual course) leaves the old spool, never a
    // truncated one.
    std::size_t kept = keep_newest_lines(static_cast<std::size_t>(have), kSpoolMaxLines - 1);
    int fd = open(g_spool_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      bool written = write_all(fd, g_file_buf, kept) && write_all(fd, line, len) && write_all(fd, "\n", 1);
      close(fd);
      if (!written || rename(g_spool_tmp_path, g_spool_path) != 0) unlink(g_spool_tmp_path);
    }
  }
  spool_lock().unlock();
}

// The calling thread's name: "main" for the main thread, "unnamed" for a
// thread that was never given a name of its own.
const char* thread_name(char (&buf)[17]) {
  if (gettid() == getpid()) return "main";
  std::memset(buf, 0, sizeof buf);
  if (prctl(PR_GET_NAME, buf, 0, 0, 0) != 0 || buf[0] == '\0') return "unnamed";
  if (std::strcmp(buf, g_process_name) == 0) return "unnamed";
  return buf;
}

std::size_t signal_index(int signo) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signo) return i;
  return 0;
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!t_recorded) {
    t_recorded = true;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char ts[21];
    format_utc_iso(now.tv_sec, ts);
    char name_buf[17];
    std::size_t n = format_signal_crash_line(signo, thread_name(name_buf), ts, g_line_buf, sizeof g_line_buf);
    write_crash_line(g_line_buf, n);
  }
  // Hand over to what was there before.
  struct sigaction& prev = g_previous[signal_index(signo)];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(signo, info, context);
  } else if (prev.sa_handler == SIG_DFL) {
    // The default action ends the process once this handler returns.
    sigaction(signo, &prev, nullptr);
    raise(signo);
  } else if (prev.sa_handler != SIG_IGN) {
    prev.sa_handler(signo);
  }
  errno = saved_errno;
}

std::string demangled(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

void record_event(const TelemetryEvent& event) {
  std::string line = event.to_line();
  write_crash_line(line.data(), line.size());
}

void on_terminate() {
  if (!t_recorded) {
    t_recorded = true;
    try {
      std::optional<std::string> payload;
      std::string location = "<terminate>";
      if (std::exception_ptr ep = std::current_exception()) {
        location = "<uncaught " + demangled(abi::__cxa_current_exception_type()) + ">";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          payload = e.what();
        } catch (...) {
        }
      }
      char name_buf[17];
      record_event(make_crash_event(location, payload, thread_name(name_buf)));
    } catch (...) {
      // Recording never stands in the way of the usual end.
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void remember_process_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  std::snprintf(g_process_name, sizeof g_process_name, "%s", name.c_str());
}

// Lets the main thread record a stack overflow: its handler needs a stack.
void install_alternate_stack() {
  static std::array<char, 64 * 1024> stack;
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  sigaltstack(&ss, nullptr);
}

}  // namespace

void install_panic_hook() {
  if (g_installed.load()) return;
  std::string path = spool_path().string();
  std::string dir = spool_path().parent_path().string();
  std::snprintf(g_spool_path, sizeof g_spool_path, "%s", path.c_str());
  std::snprintf(g_spool_tmp_path, sizeof g_spool_tmp_path, "%s.crash-tmp", path.c_str());
  std::snprintf(g_spool_dir, sizeof g_spool_dir, "%s", dir.c_str());
  remember_process_name();
  install_alternate_stack();
  g_installed.store(true);

  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

namespace {

// "file:line:column", the file relative to the checkout the program was built from.
std::string location_of(const std::source_location& where) {
  std::string_view file = where.file_name();
  constexpr std::string_view source_dir = TESSORIN_SOURCE_DIR "/";
  if (file.starts_with(source_dir)) file.remove_prefix(source_dir.size());
  return std::string(file) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

}  // namespace

void record_internal_fault(std::string_view message, std::source_location where) {
  if (t_recorded) return;
  t_recorded = true;
  char name_buf[17];
  try {
    record_event(make_crash_event(location_of(where), message, thread_name(name_buf)));
  } catch (...) {
  }
}

void fail_fast(std::string_view message, std::source_location where) {
  record_internal_fault(message, where);
  std::fprintf(stderr, "fatal: %.*s at %s\n", static_cast<int>(message.size()), message.data(),
               location_of(where).c_str());
  std::abort();
}

}  // namespace telemetry
