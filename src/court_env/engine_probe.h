// The read-only probe of the local Ollama service: is it answering, and does
// it hold the configured model. Shared by the probe command, the models'
// status and the choice of the live session's language-model endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "state/known_hosts.h"
#include "util/json.h"

namespace court_env {

inline constexpr const char* kDefaultLocalModelId = "gemma4:e2b";

struct CourtLocalEngineProbe {
  bool confirmed = false;
  std::string model_id;
  bool ollama_reachable = false;
  bool model_installed = false;
  std::string pull_command;
  util::OrderedJson to_json() const;
};

// Asks GET /api/tags of 127.0.0.1:<port> without a proxy, bounded to 1.2
// seconds in all. Never fails and changes nothing: every network problem is
// "not reachable"; a body that is not JSON, or is larger than 4 MiB, lists
// no model.
CourtLocalEngineProbe probe_local_court_engine_readonly(bool confirmed, const std::string& local_model_id,
                                                        std::uint16_t port = state::hosts::kOllamaPort);

}  // namespace court_env
