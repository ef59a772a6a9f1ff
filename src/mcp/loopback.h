// TCP on 127.0.0.1 for the local service: connecting with a time-out and
// testing whether a port can be bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "proc_util/process.h"

namespace mcp {

// A connection to 127.0.0.1:port made within `timeout`; an empty Fd when
// nothing accepts it in time.
proc_util::Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// A listener could be bound to 127.0.0.1:port (it is closed at once).
bool can_bind_loopback(std::uint16_t port);

// Sets the socket's read and write time-outs; failures are ignored.
void set_io_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

// Sends all of `data`; false when the peer refused it or the time-out passed.
bool send_all(int fd, std::string_view data);

// Reads until the peer closes, a read fails or `max` bytes arrived.
std::string recv_up_to(int fd, std::size_t max);

}  // namespace mcp
