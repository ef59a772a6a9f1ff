// Wall and processor time for the benchmarks, and their `ratio:` lines.
// Processor time is user plus system time of this process (every thread)
// and of the child processes it has waited for, so work done in a child
// counts the same as work done here.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace bench {

inline double cpu_seconds() {
  timespec self{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return static_cast<double>(self.tv_sec) + static_cast<double>(self.tv_nsec) / 1e9 + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // processor seconds

  // The better of two runs, each figure on its own.
  Cost best(const Cost& o) const { return {std::min(wall, o.wall), std::min(cpu, o.cpu)}; }
  static Cost worst() { return {1e300, 1e300}; }
};

// Measures from its construction.
class Meter {
 public:
  Meter() : wall_(std::chrono::steady_clock::now()), cpu_(cpu_seconds()) {}
  Cost elapsed() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), cpu_seconds() - cpu_};
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

template <class F>
Cost measure(F&& f) {
  Meter m;
  f();
  return m.elapsed();
}

// A path or word quoted for the shell.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Wall and processor time and standard output of one shell command run as
// a child process; a wall time below zero when it failed.
inline Cost time_process(const std::string& command, std::string& output) {
  const Cost failed{-1, 0};
  Meter meter;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return failed;
  output.clear();
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) output.append(buf, n);
  const int status = ::pclose(out);
  const Cost cost = meter.elapsed();
  if (status != 0) {
    std::fprintf(stderr, "%s failed (%d)\n", command.c_str(), status);
    return failed;
  }
  return cost;
}

// Prints "ratio: WHAT, wall X (TARGET)" and the same for processor time.
inline void print_ratio(const char* what, double wall, double cpu, const char* target = nullptr) {
  const char* open = target ? " (" : "";
  const char* close = target ? ")" : "";
  if (!target) target = "";
  std::printf("ratio: %s, wall %.4g%s%s%s\n", what, wall, open, target, close);
  std::printf("ratio: %s, processor %.4g%s%s%s\n", what, cpu, open, target, close);
  std::fflush(stdout);
}

// The same for a measured cost against a reference cost.
inline void print_ratio(const char* what, const Cost& measured, const Cost& reference, const char* target = nullptr) {
  print_ratio(what, measured.wall / reference.wall, measured.cpu / reference.cpu, target);
}

}  // namespace bench
