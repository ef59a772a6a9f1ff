/*
 * Feeds a child its input while draining both its outputs in one poll loop, then polls for its
 * exit. Doing all three together matters: a child blocked on a full output pipe would stop reading
 * its input. One deadline covers both phases.
 */
#include "proc_util/bounded.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace proc_util {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll() takes a negative time-out as endless. Less than a whole millisecond
// counts as 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

struct Stream {
  Fd fd;
  std::string* text;
  std::size_t cap;
  // Reads what is there; false once the stream ended or failed.
  bool read_some() {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    // With cap 100 and 90 bytes kept, a read of 50 keeps 10; the next keeps none.
    std::size_t keep = text->size() < cap ? std::min(cap - text->size(), static_cast<std::size_t>(n)) : 0;
    text->append(buf, keep);
    return true;
  }
};

// The kill comes before the wait, which could otherwise block on a child that runs on.
std::unexpected<BoundedFailure> kill_and_fail(Child& child, BoundedFailure f) {
  child.close_pipes();
  child.kill();
  (void)child.wait();
  return std::unexpected(std::move(f));
}

}  // namespace

std::expected<Output, BoundedFailure> run_bounded(Child& child, std::string_view input,
                                                  std::chrono::milliseconds limit, std::size_t cap) {
  const auto deadline = Clock::now() + limit;
  Output result;
  Fd in = child.take_stdin();
  if (in) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    // Closing the pipe is how the child learns that its input has ended.
    if (input.empty()) in.reset();
  }
  Stream out{child.take_stdout(), &result.out, cap};
  Stream err{child.take_stderr(), &result.err, cap};
  while (in || out.fd || err.fd) {
    pollfd fds[3];
    nfds_t n = 0;
    // -1 marks a stream left out of this round, as closed streams get no slot in `fds`.
    int in_at = -1, out_at = -1, err_at = -1;
    if (in) in_at = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out.fd) out_at = static_cast<int>(n), fds[n++] = {out.fd.get(), POLLIN, 0};
    if (err.fd) err_at = static_cast<int>(n), fds[n++] = {err.fd.get(), POLLIN, 0};
    int ready = ::poll(fds, n, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return kill_and_fail(child, {BoundedFailure::TimedOut, ""});
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w < 0 && errno != EAGAIN && errno != EINTR)
        return kill_and_fail(child, {BoundedFailure::WriteFailed, errno_text(errno)});
      // The pipe may take only part of the input; the rest waits for the next round.
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      if (input.empty()) in.reset();
    }
    if (out_at >= 0 && fds[out_at].revents != 0) out.read_some();
    if (err_at >= 0 && fds[err_at].revents != 0) err.read_some();
  }
  // Closed pipes do not prove that the child has ended, so its exit is checked every 10 ms until
  // the deadline.
  for (;;) {
    auto st = child.try_wait_checked();
    if (!st) return std::unexpected(BoundedFailure{BoundedFailure::WaitFailed, st.error()});
    if (*st) {
      result.status = **st;
      return result;
    }
    if (remaining_ms(deadline) == 0) return kill_and_fail(child, {BoundedFailure::TimedOut, ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace proc_util
