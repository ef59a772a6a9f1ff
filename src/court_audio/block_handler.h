// The capture callback's data path: each delivered block of interleaved
// samples becomes mono floats, is metered ("court-mic-level"), resampled to
// 16 kHz and cut into 1600-sample chunks for the worker and the recording.
// Runs on the capture thread: no locks, queue sends never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "court_audio/channel.h"
#include "court_audio/packet.h"
#include "court_audio/resampler.h"
#include "state/app_handle.h"

namespace court_audio {

inline constexpr std::size_t kChunkSamples = 1600;

// Mixes interleaved samples of `channels` per frame into `out` (cleared
// first): one float per frame, the mean of its samples clamped to [-1, 1]; a
// last, shorter frame counts. I16 is divided by 32768, U16 has 32768
// subtracted first.
void mix_to_mono(std::span<const float> in, std::uint32_t channels, std::vector<float>& out);
void mix_to_mono(std::span<const std::int16_t> in, std::uint32_t channels, std::vector<float>& out);
void mix_to_mono(std::span<const std::uint16_t> in, std::uint32_t channels, std::vector<float>& out);

using Mp3Sender = Sender<std::vector<float>>;
using Mp3Receiver = Receiver<std::vector<float>>;

class BlockHandler {
 public:
  using Clock = std::chrono::steady_clock;

  BlockHandler(std::uint32_t sample_rate, std::uint32_t channels, PacketSender packets,
               std::optional<Mp3Sender> mp3, std::shared_ptr<std::atomic<bool>> paused,
               std::shared_ptr<state::AppHandle> handle,
               std::function<Clock::time_point()> now = Clock::now);

  // One handler per sample format; each fills the mono buffer and runs
  // `handle_mono_block`.
  void on_f32(std::span<const float> interleaved);
  void on_i16(std::span<const std::int16_t> interleaved);
  void on_u16(std::span<const std::uint16_t> interleaved);

  // The shared step over the mono buffer filled by a data handler.
  void handle_mono_block();

  ~BlockHandler();

 private:
  void emit_level(float rms, bool paused);

  std::uint32_t frame_width_;
  LinearResampler16k resampler_;
  std::vector<float> mono_;
  std::vector<float> pending_;
  PacketSender packets_;
  std::optional<Mp3Sender> mp3_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<state::AppHandle> handle_;
  std::function<Clock::time_point()> now_;
  Clock::time_point level_clock_;
};

}  // namespace court_audio
