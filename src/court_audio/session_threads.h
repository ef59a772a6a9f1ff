// The live session's threads besides the packet writer and the MP3 thread
// (packet.h, mp3_writer.h): the worker output reader and the microphone
// thread, and how a named thread is started.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "court_audio/block_handler.h"
#include "court_audio/capture.h"
#include "court_audio/channel.h"
#include "court_audio/packet.h"
#include "proc_util/process.h"
#include "state/app_handle.h"

namespace court_audio {

// A worker line longer than this is dropped unread.
inline constexpr std::size_t kMaxWorkerLineBytes = std::size_t{1} << 20;

// Starts `fn` on a thread named `name` (at most 15 bytes). The error is the
// system's text.
std::expected<std::thread, std::string> start_named_thread(const char* name, std::function<void()> fn);

// The output reader ("ts-court-stdout"): reads the worker's output line by
// line; each line that, trimmed, is one JSON value is emitted as
// "court-live-event" with the keys of every object in ascending order. Blank
// lines, lines that are not JSON, not UTF-8 or over kMaxWorkerLineBytes are
// dropped and reading goes on; it ends at end of stream or a read error and
// closes the pipe.
void run_output_reader(proc_util::Fd out, const std::shared_ptr<state::AppHandle>& handle);

// What the microphone sends once: success, or the message the start fails
// with.
using Handshake = std::expected<void, std::string>;
struct StopSignal {};

struct MicThreadInput {
  std::shared_ptr<CaptureHost> host;
  InputDevice device;
  StreamConfig config;
  std::shared_ptr<std::atomic<bool>> paused;
  PacketSender packets;
  std::optional<Mp3Sender> mp3;
  std::shared_ptr<state::AppHandle> handle;
  Receiver<StopSignal> stop;
  Sender<Handshake> ready;
};

// The microphone thread ("ts-court-mic"): opens and starts the stream with
// the block handler, answers the handshake, waits for the stop signal (or its
// sender gone) and closes the stream; its queue senders go with it.
void run_mic_thread(MicThreadInput in);

}  // namespace court_audio
