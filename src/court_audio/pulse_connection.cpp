/*
 * Wraps a libpulse threaded main loop and its context so that callers can wait for asynchronous
 * replies with a deadline. open() starts the loop thread and waits until the context is ready or
 * has ended. After that a caller takes a Lock, starts an operation and passes it to finish(),
 * which sleeps in wait_until() until a callback calls wake() or a timer fires. Waiting requires
 * the Lock to be held, because the sleep releases it for the loop thread and takes it back
 * afterwards.
 */
#include "court_audio/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>

namespace court_audio::pulse {

namespace {

void wake_loop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void on_context_state(pa_context*, void* userdata) {
  static_cast<const Connection*>(userdata)->wake();
}

bool context_ready(pa_context* c) { return pa_context_get_state(c) == PA_CONTEXT_READY; }

bool context_ended(pa_context* c) {
  auto s = pa_context_get_state(c);
  return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* thread_name,
                                                                        std::chrono::milliseconds limit) {
  // Fixed before the set-up, so time spent creating the loop and context counts against the limit
  // too.
  const auto deadline = Clock::now() + limit;
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return std::unexpected(std::string("PulseAudio server unavailable: cannot create a main loop"));
  pa_threaded_mainloop_set_name(c->loop_, thread_name);
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Tessorin");
  if (!c->context_) return std::unexpected(std::string("PulseAudio server unavailable: cannot create a context"));
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move.
  pa_context_set_state_callback(c->context_, &on_context_state, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("PulseAudio server unavailable: cannot start the main loop"));
  }
  // From the start of the loop thread on, the context may be touched only under this lock. It is
  // declared after c, so an early return unlocks before the destructor of c locks again and stops
  // the loop.
  Lock lock(*c);
  // A null server: libpulse takes it from the environment and its client
  // configuration. Never start a server of our own.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected("PulseAudio server unavailable: " + c->last_error());
  }
  pa_context* ctx = c->context_;
  bool settled = c->wait_until([ctx] { return context_ready(ctx) || context_ended(ctx); }, deadline);
  if (!settled) {
    return std::unexpected("PulseAudio server did not answer within " + std::to_string(limit.count()) + " ms");
  }
  if (!context_ready(ctx)) return std::unexpected("PulseAudio server unavailable: " + c->last_error());
  return c;
}

// Also handles an object that open() left half built, where either pointer may be null. The
// context goes first because it uses the loop's API, and the inner scope releases the lock before
// the loop is stopped.
Connection::~Connection() {
  if (context_) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  if (loop_) {
    // Joins the loop thread: no callback runs after this.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

Connection::Lock::Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
Connection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

bool Connection::wait_until(const std::function<bool()>& done, Clock::time_point deadline) const {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // The condition is tested again after every wake, since a signal may belong to another event. It
  // is also tested before the deadline, so a result that is already there counts even when time
  // has run out.
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // A timer wakes this wait at the deadline if nothing else does.
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left) + 1, &wake_loop, loop_);
    // 1500.7 microseconds left is cut to 1500, and the added 1 puts the timer just past the
    // deadline rather than before it.
    pa_threaded_mainloop_wait(loop_);
    if (timer) api->time_free(timer);
  }
  return true;
}

// Takes over the caller's reference to op; a null op means the request could not be issued. A
// context that ends also stops the wait, and only an operation in the DONE state counts as
// success.
bool Connection::finish(pa_operation* op, Clock::time_point deadline) const {
  if (!op) return false;
  pa_context* ctx = context_;
  bool done = wait_until(
      [op, ctx] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || context_ended(ctx); }, deadline);
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // After a timeout the callback could still fire and write to a collector that no longer exists;
  // cancelling prevents that.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

void Connection::wake() const { pa_threaded_mainloop_signal(loop_, 0); }

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

bool Connection::alive() const { return !context_ended(context_); }

}  // namespace court_audio::pulse
