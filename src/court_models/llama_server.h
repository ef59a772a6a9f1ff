// The local language-model server of a live session: the local Ollama
// service when it holds the model, else the downloaded llama-server run on a
// free loopback port. Held by the application state under its own lock; every
// call is made with that lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "court_models/manifest.h"
#include "proc_util/process.h"

namespace court_models {

// An OpenAI-compatible endpoint: base URL and model name.
struct LlmEndpoint {
  std::string base_url;
  std::string model;
};

class CourtLlamaServer {
 public:
  CourtLlamaServer() = default;
  CourtLlamaServer(const CourtLlamaServer&) = delete;
  CourtLlamaServer& operator=(const CourtLlamaServer&) = delete;
  // A server still running when the object goes is stopped.
  ~CourtLlamaServer() { stop(); }

  // No endpoint when `enabled` is false. The Ollama endpoint when the
  // service (on the manifest's port) holds the model, leaving a server of our
  // own running. Otherwise our own server: the healthy one already running,
  // or a new one on a free port (the runtime and the weights must be
  // installed), waited for up to 14 seconds and handed out even when it has
  // not answered by then, as long as it runs. No failure gives a message: a
  // server that cannot start, or exits, gives no endpoint and leaves the
  // object idle.
  std::optional<LlmEndpoint> ensure_running_endpoint(const std::filesystem::path& data_root, bool enabled,
                                                     const std::string& local_model_id,
                                                     const CourtModelManifest& manifest);

  // Kills and reaps our own server if one runs; the port becomes 0.
  void stop();

  std::uint16_t port() const { return port_; }
  // The process id of our own server, when one is recorded.
  std::optional<int> pid() const;

 private:
  std::optional<LlmEndpoint> start_own(const std::filesystem::path& data_root);

  std::optional<proc_util::Child> child_;
  std::uint16_t port_ = 0;
};

// GET http://127.0.0.1:<port>/health without a proxy, at most 500 ms: true on
// a 2xx answer.
bool check_llama_health(std::uint16_t port);

}  // namespace court_models
