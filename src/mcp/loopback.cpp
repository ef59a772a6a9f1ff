#include "mcp/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace mcp {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

timeval to_timeval(std::chrono::milliseconds d) {
  // The fraction goes in as microseconds, which must stay below one million: 1500 ms becomes 1 s
  // and 500000 µs.
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

}  // namespace

proc_util::Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  proc_util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // Poll also wakes for a refused connection, so writability proves nothing; SO_ERROR holds the
    // real outcome. r is 0 when the time ran out.
    if (r <= 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool can_bind_loopback(std::uint16_t port) {
  proc_util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const sockaddr_in a = loopback_address(port);
  // The answer holds only for this moment, since another process may take the port afterwards.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

void set_io_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string recv_up_to(int fd, std::size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    // Never asks for more than is still wanted: with max 5000, a full first read of 4096 leaves at
    // most 904.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace mcp
