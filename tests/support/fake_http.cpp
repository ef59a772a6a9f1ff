/*
 * Runs small HTTP peers on background threads inside the test process. FakeHttpServer hands the
 * requests of five methods to one handler, which copies the request, records it, looks up the
 * route and turns the FakeResponse into a plain, chunked or paced body. One mutex guards the route
 * table and the record, since the test's thread and the server's threads both use them.
 * DroppingServer works on a raw socket with a polling loop instead, and its thread must end before
 * the socket is closed.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace testsupport {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
// `port`. The caller owns the returned descriptor, which is not listening yet.
int bound_loopback_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The name is lowered because handle() stores header names in lower case.
std::string FakeRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

struct FakeHttpServer::Impl {
  // Declared before `server`, which refers to `*owned`: members are initialised in the order of
  // declaration.
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;
  explicit Impl(const LoopbackCertificate* cert)
      : owned(cert != nullptr ? std::make_unique<httplib::SSLServer>(cert->cert_pem.c_str(), cert->key_pem.c_str())
                              : std::make_unique<httplib::Server>()),
        server(*owned),
        tls(cert != nullptr) {
    // httplib reports a certificate or key it could not load through is_valid(), not by throwing.
    if (!server.is_valid()) throw std::runtime_error("fake server cannot load its certificate");
  }
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  std::vector<FakeRequest> seen;

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    // A name given more than once keeps only the last value met.
    for (const auto& [k, v] : req.params) r.query[k] = v;
    for (const auto& [k, f] : req.files) r.form[k] = f.content;
    for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    FakeHandler handler;
    {
      // The request is recorded before its handler runs, so a test can see it while the handler
      // still blocks. The handler is copied out and called after the lock is gone: it may then
      // call route() or requests() without a deadlock, and a slow one does not hold up other
      // requests.
      std::lock_guard lock(mutex);
      seen.push_back(r);
      auto it = routes.find({r.method, r.path});
      if (it != routes.end()) handler = it->second;
    }
    FakeResponse out = handler ? handler(r) : FakeResponse{404, R"({"message":"no such route"})"};
    res.status = out.status;
    if (out.status == 200 && !req.ranges.empty()) {
      // The server object owns the request; dropping its ranges sends the whole body.
      if (out.ignore_range) const_cast<httplib::Request&>(req).ranges.clear();
      else res.status = -1;  // the library answers 206 with the asked part
    }
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // Chunks win over `body`. With `stall_for` alone the headers go out and the connection then
    // stays silent, with no byte of the body.
    if (!out.chunks.empty() || out.stall_for.count() > 0) {
      stream_body(std::move(out), res);
      return;
    }
    if (out.pace_bytes == 0 && !out.break_after && out.body_file.empty()) {
      res.set_content(out.body, out.content_type);
      return;
    }
    provide_body(std::move(out), res);
  }

  // Sends the chunks one per call of the provider, then ends or stalls.
  static void stream_body(FakeResponse out, httplib::Response& res) {
    // The provider is called after this function has returned, so the chunks and the position
    // among them live in shared state that the lambda keeps alive between calls.
    auto chunks = std::make_shared<std::vector<FakeChunk>>(std::move(out.chunks));
    auto next = std::make_shared<std::size_t>(0);
    const auto stall = out.stall_for;
    res.set_chunked_content_provider(out.content_type, [chunks, next, stall](std::size_t, httplib::DataSink& sink) {
      if (*next < chunks->size()) {
        FakeChunk& c = (*chunks)[(*next)++];
        if (c.before) c.before();
        if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
        return sink.write(c.data.data(), c.data.size());
      }
      if (stall.count() > 0) {
        std::this_thread::sleep_for(stall);
        // Returning false makes httplib drop the connection without the closing chunk, so the
        // client sees an unfinished body; sink.done() below is the regular end.
        return false;
      }
      sink.done();
      return true;
    });
  }

  // Sends the body through a content provider: paced, broken off or read from a file.
  static void provide_body(FakeResponse out, httplib::Response& res) {
    struct Source {
      std::string body;
      int fd = -1;
      std::string buf;  // a piece of the file
      std::size_t sent = 0;
      // Runs when the last copy of the provider is gone, so the file stays open as long as the
      // reply may need it.
      ~Source() {
        if (fd >= 0) ::close(fd);
      }
    };
    auto src = std::make_shared<Source>();
    std::size_t length = out.body.size();
    if (!out.body_file.empty()) {
      src->fd = ::open(out.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (src->fd < 0) throw std::runtime_error("fake server cannot open " + out.body_file);
      // The file position is left at the end, which does no harm because pread below names its own
      // offset.
      length = static_cast<std::size_t>(::lseek(src->fd, 0, SEEK_END));
    } else {
      src->body = std::move(out.body);
    }
    const std::size_t piece = out.pace_bytes > 0 ? out.pace_bytes : std::size_t{256} << 10;
    auto delay = out.pace_delay;
    auto stop_at = out.break_after;
    res.set_content_provider(length, out.content_type,
                             [src, piece, delay, stop_at](std::size_t offset, std::size_t len, httplib::DataSink& sink) {
      // With a body of 10 bytes, `pace_bytes` 4 and `break_after` 5, the calls send 4 bytes, then
      // min(4, 5 - 4) = 1, and the third returns false. `sent` counts what this reply has given
      // out, while `offset` is a place in the whole body.
      if (stop_at && src->sent >= *stop_at) return false;
      std::size_t n = std::min(len, piece);
      if (stop_at) n = std::min(n, *stop_at - src->sent);
      if (src->sent > 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
      const char* data = src->body.data() + (src->fd >= 0 ? 0 : offset);
      if (src->fd >= 0) {
        src->buf.resize(n);
        ssize_t got = ::pread(src->fd, src->buf.data(), n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        // A short read is fine: only the bytes got are counted, and the next call asks for the
        // rest.
        n = static_cast<std::size_t>(got);
        data = src->buf.data();
      }
      if (!sink.write(data, n)) return false;
      src->sent += n;
      return true;
    });
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(nullptr) {}

FakeHttpServer::FakeHttpServer(const LoopbackCertificate* tls) : impl_(std::make_unique<Impl>(tls)) {
  // The same handler serves every path, and the route is looked up per request, so routes added
  // after the start take effect.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Patch(".*", handler);
  // One request per connection: a stop never waits for idle keep-alive peers.
  impl_->server.set_keep_alive_max_count(1);
  // Binding here, not on the thread, makes the port known on return and lets a failure throw
  // before a thread exists.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake server cannot bind 127.0.0.1");
  // The wait that follows matters to the destructor: httplib's stop() acts only on a running
  // server, and a stop that came too early would leave join() waiting.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The join waits for handlers still running, so a test that blocks one must let it go first.
FakeHttpServer::~FakeHttpServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }
std::string FakeHttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// A request that has already copied the earlier handler is still answered by it.
void FakeHttpServer::route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, int status, std::string body,
                           std::string content_type) {
  FakeResponse r(status, std::move(body), std::move(content_type));
  // Each request gets a copy of the captured answer, so it can be given any number of times.
  route(method, path, [r](const FakeRequest&) { return r; });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeHttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  // Matches the path alone, whatever the method.
  for (const auto& r : impl_->seen) n += r.path == path ? 1 : 0;
  return n;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

struct DroppingServer::Impl {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> connections{0};
  std::thread thread;

  // Each piece received starts a new wait of 200 ms; the loop ends when one passes in silence or
  // the peer closes its side. Connections are served one at a time, so a second peer waits in the
  // backlog meanwhile.
  void serve_one(int conn) {
    // Read until the peer has sent its request (or stays quiet), then hang up.
    char buf[4096];
    pollfd p{conn, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      if (::read(conn, buf, sizeof buf) <= 0) break;
    }
    ::close(conn);
  }

  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice `stop` when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections;
      serve_one(conn);
    }
  }
};

DroppingServer::DroppingServer() : impl_(std::make_unique<Impl>()) {
  // Listening starts before the thread does, so the kernel queues a connection made right after
  // the constructor returns.
  impl_->fd = bound_loopback_socket(impl_->port);
  ::listen(impl_->fd, 16);
  impl_->thread = std::thread([this] { impl_->run(); });
}

DroppingServer::~DroppingServer() {
  impl_->stop = true;
  // The thread is joined before the socket is closed, or it could poll a descriptor number that
  // has been reused.
  impl_->thread.join();
  ::close(impl_->fd);
}

std::string DroppingServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::size_t DroppingServer::connections() const { return impl_->connections; }

int closed_loopback_port() {
  int port = 0;
  int fd = bound_loopback_socket(port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

}  // namespace testsupport
