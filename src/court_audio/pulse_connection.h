// One client connection to the PulseAudio server (or PipeWire's Pulse
// server), run on a threaded main loop of its own. The server is the one
// libpulse finds from the environment (PULSE_SERVER, XDG_RUNTIME_DIR, the
// client configuration); no server is ever started on our behalf.
//
// Every wait is bounded, so a server that stops answering costs at most the
// limit given, never a hang.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace court_audio::pulse {

using Clock = std::chrono::steady_clock;

// The longest any single exchange with the server may take.
inline constexpr std::chrono::milliseconds kWaitLimit{3000};

class Connection {
 public:
  // Starts the loop thread (named `thread_name`) and connects within
  // `limit`. Errors: "PulseAudio server unavailable: <reason>" when the
  // connection is refused or fails, "PulseAudio server did not answer
  // within <n> ms" when it does not complete in time.
  static std::expected<std::unique_ptr<Connection>, std::string> open(
      const char* thread_name, std::chrono::milliseconds limit = kWaitLimit);

  // Disconnects and stops the loop thread; no callback of this connection
  // runs after it returns. Must not be called from the loop thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the loop's lock for a scope. Callbacks run with it held.
  class Lock {
   public:
    explicit Lock(const Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done()` holds (true) or the deadline
  // passes (false). Callbacks must call `wake()` when something changed.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) const;

  // With the lock held: waits for `op` to finish and releases it; cancels it
  // at the deadline, or when the connection fails, and answers false.
  bool finish(pa_operation* op, Clock::time_point deadline) const;

  // Wakes a waiter; from callbacks on the loop thread.
  void wake() const;

  // The connection's last error, as libpulse words it.
  std::string last_error() const;
  // False once the connection has failed or ended.
  bool alive() const;

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace court_audio::pulse
