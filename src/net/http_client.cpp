/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or a TransportError,
 * with helpers that take addresses apart. send() sets up a fresh easy handle and blocks while
 * libcurl calls on_header and on_body, which fill the Transfer on its stack. The handles of one
 * client share connections, DNS results and TLS sessions through the share handle that create()
 * builds, guarded by mutexes. libcurl's global set-up has to come first, so create() and
 * url_origin() both begin with it.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "util/text.h"

namespace net {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the two callbacks know of one send() call. The flags let send() tell a stop asked for by
// the caller from a real failure, since libcurl reports both as errors.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response response;
  bool sink_refused = false;
  bool head_given = false;
  bool head_refused = false;
};

// Hands the final answer's status and headers to `on_head` once; false when
// it wants no body.
bool give_head(Transfer& t) {
  // Called for each body piece and once more by send() after the transfer, so later calls must do
  // nothing.
  if (t.head_given || !t.request->on_head) return true;
  t.head_given = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // Stored here already because send() returns early on a refused head, before its own status
  // lookup.
  t.response.status = static_cast<int>(status);
  t.head_refused = !t.request->on_head(t.response.status, t.response.headers);
  return !t.head_refused;
}

// libcurl takes a return value other than the number of bytes given as a failure and ends the
// transfer; both refusals below rely on that.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  // Only the final answer's body reaches this point: libcurl skips the
  // bodies of redirects it follows.
  if (!give_head(*t)) return 0;
  if (t->request->body_sink) {
    if (!t->request->body_sink(piece)) {
      t->sink_refused = true;
      return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
  } else {
    t->response.body.append(piece);
  }
  return piece.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue or a proxy CONNECT) starts a new header set.
  if (line.starts_with("HTTP/")) {
    // Answers of followed redirects are dropped the same way, so the headers left at the end are
    // the final answer's.
    t->response.headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
  }
  return line.size();
}

// Failures that happen before a single byte of the request is written.
bool fails_before_sending(CURLcode code) {
  // Time-outs are not listed, as they can strike at any stage; send() judges them by how far the
  // transfer got.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The share handle and one mutex for each kind of shared data, so a thread using the DNS cache
// does not hold up one using the connection cache. libcurl keeps a raw pointer to this object,
// which is why it lives on the heap and must not move.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
  ~Shared() {
    // Runs before the members are destroyed, so the mutexes still exist if libcurl locks during
    // the clean-up.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = util::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == want) return v;
  return std::nullopt;
}

std::string TransportError::describe() const {
  // Starts with the message, so a cause that repeats it is dropped too: message "A" with causes
  // "", "B", "A", "B" gives "A | B".
  std::vector<std::string> parts{message};
  for (const auto& c : causes) {
    if (c.empty()) continue;
    bool seen = false;
    for (const auto& p : parts) seen = seen || p == c;
    if (!seen) parts.push_back(c);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientOptions options) {
  global_init_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected("curl_share_init failed");
  CURLSH* sh = shared->share;
  CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  // Each step runs only if the one before succeeded, so `rc` ends up as the first failure.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return std::unexpected(curl_share_strerror(rc));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(shared)));
}

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

// Defined here because the unique_ptr needs the complete Shared type to delete it.
HttpClient::~HttpClient() = default;

std::expected<Response, TransportError> HttpClient::send(const Request& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // The final `true` is request_not_sent: without a handle nothing went out.
  if (!easy) return std::unexpected(TransportError{"curl_easy_init failed", {}, true});
  CURL* h = easy.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.easy = h;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for its time-outs, which would not do with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  auto connect = request.connect_timeout.value_or(options_.connect_timeout);
  auto total = request.request_timeout.value_or(options_.request_timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, options_.tcp_nodelay ? 1L : 0L);
  if (options_.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy string switches proxies off, the environment included.
  if (options_.proxy == ProxyMode::None) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.receive_buffer > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receive_buffer));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS below already implies POST; other methods, such as PUT, send their body the same
    // way and only replace the method name.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy the body. The pointer stays good because `request` outlives the
    // blocking perform call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // An explicit size lets the body hold zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  // Takes ownership only after the last append, as the head pointer comes from the appends.
  // libcurl uses the list without copying it, so it must last through the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode code = curl_easy_perform(h);
  // Must come before the check of `code`: a refused head makes on_body return 0, so libcurl
  // reports a write error for what is a success here.
  if (transfer.head_refused) return std::move(transfer.response);
  if (code != CURLE_OK) {
    TransportError err;
    err.message = curl_easy_strerror(code);
    if (errbuf[0] != '\0') err.causes.push_back(util::trim(errbuf.data()));
    err.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    err.aborted = transfer.sink_refused;
    curl_off_t pretransfer = 0;
    long request_size = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    // A time-out counts as not sent only if libcurl never got ready to transfer and wrote no
    // request bytes. One during connecting leaves both values at 0; one while waiting for the
    // reply does not.
    err.request_not_sent =
        fails_before_sending(code) || (err.timed_out && pretransfer == 0 && request_size == 0);
    return std::unexpected(std::move(err));
  }
  give_head(transfer);  // an answer without a body
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  global_init_once();
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  // Frees the handle on every return below.
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  std::string text(url);
  // Without flags libcurl does not guess a scheme, so "example.com/x" fails here.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Copies a part into a string and frees libcurl's own buffer; nothing when the part is absent.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlOrigin o;
  o.scheme = util::ascii_lower(*scheme);
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  o.host = util::ascii_lower(*host);
  // "[::1]" becomes "::1", the same form is_loopback_host() compares with.
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (o.host.empty()) return std::nullopt;
  o.port = std::atoi(port->c_str());
  return o;
}

bool is_loopback_host(std::string_view host) {
  std::string h = util::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view p(h.data() + i, dot - i);
    // At most three digits, so `v` stays below 1000 and cannot overflow.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = dot + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4;
}

std::string status_line(int status) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"}, {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  // A code without a row, such as 418, falls through and gives "418".
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

}  // namespace net
