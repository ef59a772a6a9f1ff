// A small program for the crash recorder tests: installs the recorder (the
// spool goes to HOME/.tessorin) and then fails in the way its argument names.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/crash_recorder.h"

namespace {

[[noreturn]] void throw_out_of_range() {
  std::vector<int> v(3);
  volatile std::size_t i = 7;
  (void)v.at(i);
  std::abort();
}

// The store is the fault under test, not one for the undefined-behaviour check.
__attribute__((no_sanitize_undefined)) void store_through_null() {
  volatile int* p = nullptr;
  *p = 1;
}

void run_on_thread(const char* name, void (*body)()) {
  std::thread t([name, body] {
    if (name != nullptr) pthread_setname_np(pthread_self(), name);
    body();
  });
  t.join();
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The faults are this program's purpose: AddressSanitizer leaves the fatal
// signals to the recorder, which hands them on as the default would.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  telemetry::install_panic_hook();
  const std::string mode = argv[1];
  if (mode == "abort") std::abort();
  if (mode == "throw") throw_out_of_range();
  if (mode == "throw-secret") throw std::runtime_error("upload failed: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCD for /home/ann/cases/合同.pdf");
  if (mode == "throw-int") throw 42;
  if (mode == "null") store_through_null();
  if (mode == "fail-fast") telemetry::fail_fast("vault index out of step");
  if (mode == "named-thread") run_on_thread("ts-import", [] { throw std::logic_error("stage table empty"); });
  if (mode == "unnamed-thread") run_on_thread(nullptr, [] { throw std::logic_error("stage table empty"); });
  return 3;
}
