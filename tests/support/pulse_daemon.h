// Test support: a user PulseAudio daemon of the test's own, in a temporary
// HOME and runtime folder, listening on a socket there only. It has a null
// sink and a pipe source (48 kHz, stereo, f32) as its default source: audio
// written into the source's FIFO is what a client recording from it gets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proc_util/process.h"
#include "support/temp_dir.h"

namespace testsupport {

class PulseDaemon {
 public:
  static constexpr const char* kPipeSource = "tessorin_pipe";
  static constexpr const char* kPipeDescription = "Pipe_Microphone";
  static constexpr const char* kNullSink = "tessorin_null";
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint32_t kChannels = 2;

  // Starts the daemon (without autospawn, never exiting when idle) and waits
  // until pactl gets an answer from it. The error says why it did not
  // start, with the end of its log.
  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start();

  // Stops the daemon (SIGTERM, SIGKILL after 5 s) and reaps it.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<socket>", as PULSE_SERVER takes it.
  std::string server() const;
  // The default pipe source's FIFO and module.
  std::filesystem::path fifo() const { return dir_ / "run" / (std::string(kPipeSource) + ".fifo"); }
  std::uint32_t pipe_module() const { return pipe_module_; }
  pid_t pid() const { return child_.pid(); }

  // Runs `pactl <args>` against this daemon (bounded to 10 s); its standard
  // output, or an error with its exit status and standard error.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

  // Loads a module and answers its index; unloads one by index.
  std::expected<std::uint32_t, std::string> load_module(const std::string& name,
                                                        const std::vector<std::string>& args) const;
  std::expected<void, std::string> unload_module(std::uint32_t index) const;

  // Another pipe source like the default one, named `name` with the
  // description `description` (no spaces); its FIFO is in the runtime folder.
  struct PipeSource {
    std::uint32_t module;
    std::filesystem::path fifo;
  };
  std::expected<PipeSource, std::string> add_pipe_source(const std::string& name,
                                                         const std::string& description) const;

  // The environment a client of this daemon needs (server, a cookie and a
  // client configuration in the daemon's folder, so nothing touches the
  // real HOME).
  std::vector<std::pair<std::string, std::string>> client_env() const;

  // Points this process's libpulse clients, and the children it starts, at
  // the daemon for a scope.
  class ClientEnv {
   public:
    explicit ClientEnv(const PulseDaemon& d);

   private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
  };

 private:
  explicit PulseDaemon(proc_util::Child child, std::unique_ptr<TempDir> dir);

  std::unique_ptr<TempDir> tmp_;
  std::filesystem::path dir_;
  proc_util::Child child_;
  std::uint32_t pipe_module_ = 0;
};

// Writes interleaved f32 samples (little-endian, as the pipe sources take
// them) into a FIFO whose source is loaded; waits while the FIFO is full,
// at most `limit` in all.
std::expected<void, std::string> write_fifo(const std::filesystem::path& fifo, std::span<const float> samples,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
