/*
 * Turns each captured block into a level report and fixed-size chunks for two queues. A data
 * handler mixes its samples into mono_ and at once runs handle_mono_block, which uses that buffer
 * up and leaves it empty. Resampled output short of a full chunk stays in pending_ for the next
 * block. No member is locked, so blocks must come in one at a time.
 */
#include "court_audio/block_handler.h"

#include <algorithm>
#include <cmath>

namespace court_audio {

using namespace std::chrono_literals;

BlockHandler::BlockHandler(std::uint32_t sample_rate, std::uint32_t channels, PacketSender packets,
                           std::optional<Mp3Sender> mp3, std::shared_ptr<std::atomic<bool>> paused,
                           std::shared_ptr<state::AppHandle> handle, std::function<Clock::time_point()> now)
    : frame_width_(std::max<std::uint32_t>(1, channels)),
      resampler_(static_cast<double>(sample_rate)),
      packets_(std::move(packets)),
      mp3_(std::move(mp3)),
      paused_(std::move(paused)),
      handle_(std::move(handle)),
      now_(std::move(now)) {
  mono_.reserve(2048);
  pending_.reserve(3200);
  // One second back, so the first block already reports its level.
  level_clock_ = now_() - 1s;
}

BlockHandler::~BlockHandler() {
  // A remainder shorter than a chunk is discarded here, not sent.
  wipe_vector(mono_);
  wipe_vector(pending_);
}

namespace {
template <typename T, typename Conv>
void mix(std::span<const T> in, std::uint32_t channels, std::vector<float>& out, Conv conv) {
  out.clear();
  const std::size_t width = std::max<std::uint32_t>(1, channels);
  for (std::size_t start = 0; start < in.size(); start += width) {
    std::size_t end = std::min(in.size(), start + width);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += conv(in[i]);
    // Dividing by the samples present keeps a short last frame at full level: 5 samples on 2
    // channels give frames of 2, 2 and 1.
    out.push_back(std::clamp(sum / static_cast<float>(end - start), -1.0f, 1.0f));
  }
}
}  // namespace

void mix_to_mono(std::span<const float> in, std::uint32_t channels, std::vector<float>& out) {
  mix(in, channels, out, [](float v) { return v; });
}

void mix_to_mono(std::span<const std::int16_t> in, std::uint32_t channels, std::vector<float>& out) {
  mix(in, channels, out, [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

void mix_to_mono(std::span<const std::uint16_t> in, std::uint32_t channels, std::vector<float>& out) {
  // Silence is 32768 here: 0 maps to -1, 32768 to 0 and 65535 to just under 1.
  mix(in, channels, out, [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) * (1.0f / 32768.0f); });
}

void BlockHandler::on_f32(std::span<const float> interleaved) {
  mix_to_mono(interleaved, frame_width_, mono_);
  handle_mono_block();
}

void BlockHandler::on_i16(std::span<const std::int16_t> interleaved) {
  mix_to_mono(interleaved, frame_width_, mono_);
  handle_mono_block();
}

void BlockHandler::on_u16(std::span<const std::uint16_t> interleaved) {
  mix_to_mono(interleaved, frame_width_, mono_);
  handle_mono_block();
}

void BlockHandler::emit_level(float rms, bool paused) {
  if (!handle_) return;
  util::OrderedJson payload;
  payload["rms"] = rms;
  payload["paused"] = paused;
  (void)handle_->emit("court-mic-level", payload);
}

void BlockHandler::handle_mono_block() {
  auto now = now_();
  // A paused block never reaches the resampler, and pending_ is kept, so audio from before the
  // pause shares a chunk with what follows it.
  if (paused_ && paused_->load(std::memory_order_relaxed)) {
    wipe_vector(mono_);
    mono_.clear();
    if (now - level_clock_ >= 250ms) {
      level_clock_ = now;
      emit_level(0.0f, true);
    }
    return;
  }
  // The level covers this block alone, so with 10 ms blocks every eleventh one is measured. The
  // empty check also prevents a division by zero.
  if (!mono_.empty() && now - level_clock_ >= 110ms) {
    level_clock_ = now;
    double sum = 0.0;
    for (float s : mono_) sum += static_cast<double>(s) * s;
    emit_level(static_cast<float>(std::min(1.0, std::sqrt(sum / static_cast<double>(mono_.size())))), false);
  }
  resampler_.process_into(mono_, pending_);
  wipe_vector(mono_);
  mono_.clear();
  std::size_t taken = 0;
  while (pending_.size() - taken >= kChunkSamples) {
    std::vector<float> chunk(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                             pending_.begin() + static_cast<std::ptrdiff_t>(taken + kChunkSamples));
    taken += kChunkSamples;
    // Each queue gets its own copy, and a full one loses the chunk without affecting the other.
    if (mp3_) (void)mp3_->try_send(chunk);
    (void)packets_.try_send(AudioPacket{chunk});
    wipe_vector(chunk);
  }
  if (taken > 0) {
    std::size_t rest = pending_.size() - taken;
    // With 3500 samples pending, two chunks leave 300. These move to the front, and the 3200 stale
    // samples behind them are wiped before resize puts them out of reach.
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(taken), pending_.end(), pending_.begin());
    wipe(pending_.data() + rest, taken * sizeof(float));
    pending_.resize(rest);
  }
}

}  // namespace court_audio
