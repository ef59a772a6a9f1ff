// Holders that the application state keeps for subsystems built elsewhere:
// the in-app MCP HTTP server and the courtroom's environment guard, local
// model server, model download control and live session manager. Each starts
// empty or inactive; the owning subsystem fills in its behaviour.
#pragma once

#include <cstdint>
#include <optional>

#include "court_audio/session_manager.h"
#include "court_env/guard.h"
#include "court_models/download_control.h"
#include "court_models/llama_server.h"
#include "proc_util/process.h"

namespace state {

// The in-app MCP HTTP server. Releasing it (emptying or replacing the slot,
// or the end of the process) kills the child, waits for it and closes its
// pipes; failures of the kill and the wait are ignored.
struct McpHttpDaemon {
  McpHttpDaemon(proc_util::Child c, std::uint16_t p, bool lan) : child(std::move(c)), port(p), allow_lan(lan) {}
  McpHttpDaemon(McpHttpDaemon&& o) noexcept : port(o.port), allow_lan(o.allow_lan) { take(o); }
  McpHttpDaemon& operator=(McpHttpDaemon&& o) noexcept {
    if (this != &o) {
      release();
      port = o.port;
      allow_lan = o.allow_lan;
      take(o);
    }
    return *this;
  }
  ~McpHttpDaemon() { release(); }

  std::optional<proc_util::Child> child;
  std::uint16_t port = 0;
  bool allow_lan = false;

 private:
  void take(McpHttpDaemon& o) {
    if (o.child) child.emplace(std::move(*o.child));
    o.child.reset();
  }
  void release() {
    if (!child) return;
    child->kill();
    (void)child->wait();
    child->close_pipes();
    child.reset();
  }
};

// The courtroom environment guard: inactive at start, no keep-awake child,
// the output mute untouched; discarding it leaves the courtroom environment.
using CourtEnvironmentGuard = court_env::CourtEnvironmentGuard;

// The local court model download: both flags false at start, the built-in
// manifest.
using CourtModelDownloadControl = court_models::CourtModelDownloadControl;

// The local court model server: no child and port 0 at start.
using CourtLlamaServer = court_models::CourtLlamaServer;

// The live session manager: idle at start (no session, not paused, mode
// "court", nothing recorded); discarding it stops a running session.
using CourtLiveSessionManager = court_audio::CourtLiveSessionManager;

}  // namespace state
