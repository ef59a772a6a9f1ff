// Fake HTTP peers for tests, bound to 127.0.0.1 on an ephemeral port.
//
// FakeHttpServer answers from a route table that a test may change at any
// time and records every request (streamed replies with pauses and stalls
// included); DroppingServer reads a request and closes
// the connection without answering; closed_loopback_port() gives a port that
// refuses connections. FakeHttpServer serves a Range request itself from the
// whole body a 200 answer of a handler carries (status 206 with the asked
// part, 416 past its end) unless the answer says to ignore it.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;  // empty for a multipart form, whose parts are in `form`
  std::map<std::string, std::string> form;  // multipart form fields by name
  // The header's value, or "" when absent (name in any case).
  std::string header(std::string_view name) const;
};

// One piece of a streamed body: `before` runs first (a test may block there
// until it lets the piece go), then `pause` passes, then `data` goes out.
struct FakeChunk {
  FakeChunk(std::string data_, std::chrono::milliseconds pause_ = {}, std::function<void()> before_ = {})
      : data(std::move(data_)), pause(pause_), before(std::move(before_)) {}
  std::string data;
  std::chrono::milliseconds pause{0};
  std::function<void()> before;
};

struct FakeResponse {
  FakeResponse(int status_ = 200, std::string body_ = "", std::string content_type_ = "application/json")
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body with status 200 even when the request asks for a range.
  bool ignore_range = false;
  // The body goes out in pieces of `pace_bytes`, each after the first one
  // `pace_delay` later than the one before.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace_delay{0};
  // The connection is closed once this many bytes of the body went out; the
  // announced length stays the whole one.
  std::optional<std::size_t> break_after;
  // The body is read from this file as it goes out (`body` is then unused).
  std::string body_file;
  // A streamed body (chunked transfer), sent piece by piece in place of
  // `body`; after the last piece the reply ends, or, with `stall_for` set,
  // the connection stays silent that long and is then closed unfinished.
  std::vector<FakeChunk> chunks;
  std::chrono::milliseconds stall_for{0};
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// A self-signed certificate for 127.0.0.1 made by the test (PEM files); a
// client trusts it by naming `cert_pem` as its certificate authority file.
struct LoopbackCertificate {
  std::string cert_pem;  // path
  std::string key_pem;   // path
};
// Writes a fresh key and certificate into `dir`; throws when OpenSSL fails.
LoopbackCertificate make_loopback_certificate(const std::filesystem::path& dir);

class FakeHttpServer {
 public:
  // Listens at once; throws when it cannot bind.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>" ("https://" when serving TLS)

  // Answers METHOD PATH with the handler (replacing an earlier one). Routes
  // without a handler answer 404.
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  // A fixed answer.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");

  std::vector<FakeRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

 protected:
  // Serves TLS with the certificate.
  explicit FakeHttpServer(const LoopbackCertificate* tls);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// FakeHttpServer over TLS.
class FakeHttpsServer : public FakeHttpServer {
 public:
  explicit FakeHttpsServer(const LoopbackCertificate& cert) : FakeHttpServer(&cert) {}
};

// Accepts connections, reads the request and closes without an answer.
class DroppingServer {
 public:
  DroppingServer();
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;
  std::string url() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it at the time of the call.
int closed_loopback_port();

}  // namespace testsupport
