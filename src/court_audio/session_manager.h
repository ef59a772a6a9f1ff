// The one live session of the process: the worker child, its output reader
// and packet writer, the microphone thread and, in a recording meeting, the
// MP3 thread. Held by the application state under its live-session lock;
// every operation runs with that lock held, and the manager has none of its
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "court_audio/capture.h"
#include "court_audio/packet.h"
#include "court_audio/session_threads.h"
#include "court_models/llama_server.h"
#include "proc_util/process.h"
#include "state/app_handle.h"
#include "util/json.h"

namespace court_audio {

struct CourtLiveSessionStatus {
  bool running = false;
  bool mic_paused = false;
  std::string device_name;
  bool llm_enabled = false;
  std::optional<std::string> llm_endpoint;
  std::string session_mode = "court";
  std::optional<std::string> recording_wav_path;
  std::uint64_t recorded_bytes = 0;
};

// The eight keys in their order.
util::OrderedJson to_json(const CourtLiveSessionStatus& s);

// Where the worker may send audio: the endpoint (with its key) or none with
// the reason. Travels to the worker only inside the first packet (type 3).
struct SpeechConfig {
  std::optional<std::string> provider, base_url, model, api_key;  // all set, or none
  std::optional<std::string> refusal;
  bool has_endpoint() const { return base_url.has_value(); }
};

// The first control packet: {"speech": {...} or null, "speech_refusal": text
// or null}, compact, keys ascending.
ControlPacket make_speech_config_packet(const SpeechConfig& config);

struct LiveSessionRequest {
  std::shared_ptr<state::AppHandle> handle;
  std::shared_ptr<CaptureHost> host;
  std::filesystem::path interpreter;
  std::filesystem::path data_root;
  std::filesystem::path acoustic_dir;
  std::filesystem::path db_path;
  std::string case_id;
  std::optional<std::string> device_name;
  std::optional<court_models::LlmEndpoint> endpoint;
  std::string session_mode;
  std::optional<std::filesystem::path> recording_path;
  SpeechConfig speech;
};

class CourtLiveSessionManager {
 public:
  CourtLiveSessionManager();
  ~CourtLiveSessionManager();
  CourtLiveSessionManager(const CourtLiveSessionManager&) = delete;
  CourtLiveSessionManager& operator=(const CourtLiveSessionManager&) = delete;

  // Stops the current session and starts a new one; the answer is the new
  // status or the message of the first step that failed (a refused mode or
  // recording leaves the current session running).
  std::expected<CourtLiveSessionStatus, std::string> start(const LiveSessionRequest& req);
  // Ends the session in a fixed order; safe when nothing runs.
  CourtLiveSessionStatus stop();
  CourtLiveSessionStatus status() const;
  CourtLiveSessionStatus set_mic_paused(bool paused);
  void update_hotwords(const std::vector<std::string>& hotwords);
  void notify_speaker_role(const std::string& speaker_id, const std::string& role_category,
                           const std::string& label);
  void reassign_utterance_speaker(const std::string& utterance_id, const std::string& target_speaker_id,
                                  const std::string& role_category, const std::string& label);

  // The worker's process id while a session runs (for tests and exit checks).
  std::optional<int> worker_pid() const;

  // What a session holds; also what a failed start has to take down.
  struct Parts {
    std::optional<Sender<StopSignal>> mic_stop;
    std::optional<PacketSender> packets;
    std::thread mic_thread;
    std::thread mp3_thread;
    std::unique_ptr<proc_util::Child> worker;
    std::optional<std::filesystem::path> recording;  // deleted by a failed start
  };

 private:
  void queue_control(ControlPacket packet);

  Parts parts_;
  std::string device_name_;
  std::string session_mode_ = "court";
  std::optional<std::string> endpoint_;
  std::optional<std::string> recording_path_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<std::atomic<std::uint64_t>> recorded_;
  bool running_ = false;
};

}  // namespace court_audio
