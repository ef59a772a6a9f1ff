/*
 * Chooses the endpoint for the language model and runs a private llama-server when Ollama cannot
 * serve it. Each request first probes Ollama, then tries the recorded child process, and only then
 * clears the old state and starts a new server. The child and its port are shared state that
 * belongs together: both are set after a successful spawn and both are cleared by stop().
 * Readiness is judged through the server's health address, separately from whether the process is
 * alive.
 */
#include "court_models/llama_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth/constants.h"
#include "court_env/engine_probe.h"
#include "court_models/paths.h"
#include "net/http_client.h"

namespace court_models {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kHealthLimit{500};
constexpr std::chrono::seconds kStartWait{14};
constexpr std::chrono::milliseconds kStartStep{250};
constexpr const char* kOwnModelName = "gemma-4-e2b-it";

std::string loopback_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

// A port the system has just handed out on 127.0.0.1; 0 when none could be had.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

bool check_llama_health(std::uint16_t port) {
  auto client = net::HttpClient::create({.user_agent = auth::user_agent(),
                                         .connect_timeout = kHealthLimit,
                                         .request_timeout = kHealthLimit,
                                         .proxy = net::ProxyMode::None});
  if (!client) return false;
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto r = (*client)->send(req);
  // A failed send counts as unhealthy, just like a status outside 200 to 299.
  return r && r->status >= 200 && r->status <= 299;
}

// The child stays recorded until stop() clears it, so the id may belong to a process that has
// already exited.
std::optional<int> CourtLlamaServer::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

// Waiting after the kill reaps the process, so no zombie is left. Both results are ignored because
// the child may have exited by itself. Calling this with no child only resets the port.
void CourtLlamaServer::stop() {
  if (child_) {
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
  }
  port_ = 0;
}

std::optional<LlmEndpoint> CourtLlamaServer::ensure_running_endpoint(const fs::path& data_root, bool enabled,
                                                                     const std::string& local_model_id,
                                                                     const CourtModelManifest& manifest) {
  if (!enabled) return std::nullopt;
  auto probe = court_env::probe_local_court_engine_readonly(true, local_model_id, manifest.ollama_port);
  if (probe.ollama_reachable && probe.model_installed)
    return LlmEndpoint{loopback_base(manifest.ollama_port), probe.model_id};
  // The child must still be alive before its port is asked, otherwise another program that has
  // since taken the port could be mistaken for our server.
  if (child_ && !child_->try_wait() && port_ != 0 && check_llama_health(port_))
    return LlmEndpoint{loopback_base(port_), kOwnModelName};
  // Reached with no child, an exited one or one that fails its health check. It is cleared before
  // the installation test, so returning no endpoint also leaves no process behind.
  stop();
  if (!is_llama_runtime_ready(data_root) || !is_gemma_weights_ready(data_root, manifest.weights.size))
    return std::nullopt;
  return start_own(data_root);
}

std::optional<LlmEndpoint> CourtLlamaServer::start_own(const fs::path& data_root) {
  // Expects child_ to be empty, which the stop() in ensure_running_endpoint ensures.
  const std::uint16_t port = free_loopback_port();
  if (port == 0) return std::nullopt;
  const fs::path bin = llama_server_bin_path(data_root);
  proc_util::Command cmd(bin.string());
  cmd.args = {"-m", gemma_gguf_path(data_root).string(), "--host", "127.0.0.1", "--port", std::to_string(port),
              "-c", "4096", "-ngl", "99", "--threads", "4", "--reasoning", "off", "--reasoning-budget", "0"};
  // The runtime's libraries lie beside the executable.
  cmd.env("LD_LIBRARY_PATH", bin.parent_path().string());
  cmd.dir(bin.parent_path());
  // Nobody reads the server's output, and a pipe left unread could fill up and block it.
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::nullopt;
  child_.emplace(std::move(*child));
  port_ = port;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  // When a health check fails at once, 14 s in steps of 250 ms gives about 56 attempts; checks
  // that run into their time limit make it fewer. An exit of the child ends the wait early.
  while (std::chrono::steady_clock::now() < deadline) {
    if (check_llama_health(port)) return LlmEndpoint{loopback_base(port), kOwnModelName};
    if (child_->try_wait()) break;
    std::this_thread::sleep_for(kStartStep);
  }
  // Tells a slow start from a dead server. If a server handed out here is still unhealthy at the
  // next ensure_running_endpoint call, it is stopped and replaced.
  if (!child_->try_wait()) return LlmEndpoint{loopback_base(port), kOwnModelName};
  stop();
  return std::nullopt;
}

}  // namespace court_models
