// A small HTTP(S) client over libcurl, shared by every module that talks to
// the network (the online service, model endpoints, update and model
// downloads).
//
// A client holds its settings and a connection cache; it is safe to use from
// several threads at once (each request runs on its own easy handle, the
// connection cache is shared under a lock). Errors are values: a request
// either gets an HTTP answer (any status) or a TransportError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

enum class ProxyMode {
  System,  // honour the proxy environment (http_proxy, https_proxy, no_proxy, ...)
  None,    // never use a proxy, whatever the environment says
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{6000};
  // Whole request, reading of the reply included; zero means no limit.
  std::chrono::milliseconds request_timeout{20000};
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_timeout{25};
  ProxyMode proxy = ProxyMode::System;
  bool http1_only = true;
  bool tcp_nodelay = true;
  // Redirects followed per request, to http and https addresses only; 0
  // answers the redirect itself.
  int max_redirects = 0;
  // Largest piece of a body handed to a body sink at once; 0 leaves the
  // library's default.
  std::size_t receive_buffer = 0;
  // When set, the PEM file of the only certificate authorities trusted for
  // https (in place of the system's); tests trust their own loopback server.
  std::string ca_file{};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Per-request overrides of the client's time-outs.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;
  // When set, the body is handed over piece by piece instead of being kept in
  // the response; returning false aborts the transfer (a TransportError with
  // `aborted` set).
  std::function<bool(std::string_view)> body_sink;
  // When set, called once with the status and headers of the final answer
  // (after any redirects) before its first body byte reaches the sink, or at
  // the end when the answer has no body. Returning false ends the transfer
  // there: send() answers that status and those headers with no body.
  std::function<bool(int status, const Headers& headers)> on_head;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, names as received
  std::string body;
  // First header with that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct TransportError {
  std::string message;              // the library's short text for the failure
  std::vector<std::string> causes;  // details, nearest first (may be empty)
  // True when nothing of the request can have reached the peer (no
  // connection, name lookup or TLS handshake failed): only then is it safe to
  // send a non-idempotent request again.
  bool request_not_sent = false;
  bool timed_out = false;
  bool aborted = false;  // the body sink asked to stop
  // The message followed by each distinct non-empty cause, joined by " | ".
  std::string describe() const;
};

class HttpClient {
 public:
  // Builds a client; the error is the library's text.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole answer. Every HTTP status is a
  // success here; only the absence of an answer is an error.
  std::expected<Response, TransportError> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClient(ClientOptions options, std::unique_ptr<Shared> shared);
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The parts of an absolute URL that decide where a request goes.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  int port = 0;        // the explicit port, or the scheme's default
  bool operator==(const UrlOrigin&) const = default;
};

// Parses an absolute http(s) URL; nothing when it cannot be parsed or has
// another scheme.
std::optional<UrlOrigin> url_origin(std::string_view url);

// The status code followed by its standard reason phrase ("404 Not Found");
// the code alone when no phrase is known.
std::string status_line(int status);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace net
