// Live session audio benchmark (run by hand through `bench/run court_audio`
// on an optimised build):
//  - block handler: one hour of 48 kHz stereo in 10 ms blocks through
//    BlockHandler (mono mix, level events on a clock that advances 10 ms a
//    block, resampling, 100 ms chunks to both queues, drained by two
//    threads); target at most 1/100 of real time. The handler drops a chunk
//    that finds its queue full, as on the capture thread; the loop feeds a
//    block only when both queues have room, as live capture's pace leaves
//    them, so every chunk arrives;
//  - MP3 writer: the same hour as 16 kHz mono chunks through
//    StreamingMp3Writer against bare lame_encode_buffer_ieee_float with the
//    same settings writing to a file, same run, best of two rounds each;
//    target ratio at most 1.15 (processor time).
// Prints its figures and `ratio:` lines (wall and processor time). A part
// that loses work (a chunk that never arrived, a write that failed) says so
// instead of its ratios, and the benchmark exits 1. Usage:
// bench_court_audio [SECONDS]
// (the audio length, 3600 by default).
#include <lame/lame.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "court_audio/block_handler.h"
#include "court_audio/mp3_writer.h"
#include "lib/measure.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using court_audio::kChunkSamples;

// Speech-like test audio: a few drifting tones under noise, with pauses.
std::vector<float> make_signal(std::size_t frames, std::uint32_t rate, std::uint32_t channels) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double gate = std::fmod(t, 3.0) < 2.2 ? 1.0 : 0.05;
    double v = gate * (0.3 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 1200 * t));
    for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

template <typename T>
std::thread drain(court_audio::Receiver<T>& rx, std::size_t& count) {
  return std::thread([&rx, &count] {
    while (auto item = rx.recv()) ++count;
  });
}

// False, with what was lost on standard error, when `got` falls short of `want`.
bool all_arrived(const char* part, const char* what, std::size_t got, std::size_t want) {
  if (got == want) return true;
  std::fprintf(stderr, "%s: lost work: %zu of %zu %s arrived\n", part, got, want, what);
  return false;
}

bool bench_block_handler(double audio_seconds) {
  constexpr std::uint32_t kRate = 48000, kChannels = 2;
  constexpr std::size_t kBlockFrames = kRate / 100;
  const auto blocks = static_cast<std::size_t>(audio_seconds * 100);
  // One minute of audio, cycled.
  const auto signal = make_signal(kRate * 60, kRate, kChannels);
  const std::size_t cycle = signal.size() / (kBlockFrames * kChannels);

  auto [packets_tx, packets_rx] = court_audio::make_channel<court_audio::WorkerPacket>(96);
  auto [mp3_tx, mp3_rx] = court_audio::make_channel<std::vector<float>>(128);
  // The feeder's own ends, to wait for room (a 10 ms block adds at most one
  // chunk to each queue).
  auto packets_room = packets_tx;
  auto mp3_room = mp3_tx;
  std::size_t packets = 0, chunks = 0;
  auto packet_thread = drain(packets_rx, packets);
  auto mp3_thread = drain(mp3_rx, chunks);
  auto handle = std::make_shared<testsupport::RecordingHandle>();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  // The level clock follows the audio, not the fast loop around it.
  auto clock = std::make_shared<Clock::time_point>(Clock::now());
  std::size_t levels = 0;
  bench::Cost elapsed;
  {
    court_audio::BlockHandler handler(kRate, kChannels, std::move(packets_tx), std::move(mp3_tx), paused, handle,
                                      [clock] { return *clock; });
    bench::Meter meter;
    for (std::size_t b = 0; b < blocks; ++b) {
      packets_room.wait_for_room();
      mp3_room.wait_for_room();
      const float* block = signal.data() + (b % cycle) * kBlockFrames * kChannels;
      handler.on_f32(std::span<const float>(block, kBlockFrames * kChannels));
      *clock += std::chrono::milliseconds(10);
    }
    elapsed = meter.elapsed();
  }
  packets_room.reset();
  mp3_room.reset();
  packet_thread.join();
  mp3_thread.join();
  levels = handle->events.size();
  // 160 samples at 16 kHz a block (and one more in all), a chunk each 1600.
  const std::size_t expected_chunks = blocks * 160 / kChunkSamples;
  std::printf("block handler: %.0f s of 48 kHz stereo in %zu blocks: %.3f s, processor %.3f s (%zu packets, %zu mp3 "
              "chunks of %zu, %zu level events)\n",
              audio_seconds, blocks, elapsed.wall, elapsed.cpu, packets, chunks, expected_chunks, levels);
  const bool whole = all_arrived("block handler", "packets", packets, expected_chunks) &
                     all_arrived("block handler", "mp3 chunks", chunks, expected_chunks);
  if (!whole) return false;
  bench::print_ratio("block handler / real time", elapsed.wall / audio_seconds, elapsed.cpu / audio_seconds,
                     "target <= 0.01");
  return true;
}

lame_t bare_encoder() {
  lame_t l = lame_init();
  lame_set_num_channels(l, 1);
  lame_set_mode(l, MONO);
  lame_set_in_samplerate(l, 16000);
  lame_set_out_samplerate(l, 16000);
  lame_set_VBR(l, vbr_off);
  lame_set_brate(l, 48);
  lame_set_bWriteVbrTag(l, 1);
  lame_init_params(l);
  return l;
}

// Bare LAME: each chunk encoded and its bytes written to a file.
bench::Cost run_bare(const std::vector<float>& signal, std::size_t chunks, const fs::path& out) {
  bench::Meter meter;
  lame_t l = bare_encoder();
  std::FILE* f = std::fopen(out.c_str(), "wb");
  std::vector<unsigned char> buf(kChunkSamples + kChunkSamples / 4 + 7200);
  const std::size_t cycle = signal.size() / kChunkSamples;
  for (std::size_t c = 0; c < chunks; ++c) {
    const float* s = signal.data() + (c % cycle) * kChunkSamples;
    int n = lame_encode_buffer_ieee_float(l, s, s, static_cast<int>(kChunkSamples), buf.data(),
                                          static_cast<int>(buf.size()));
    if (n > 0) std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), f);
  }
  int n = lame_encode_flush(l, buf.data(), static_cast<int>(buf.size()));
  if (n > 0) std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), f);
  std::fclose(f);
  lame_close(l);
  return meter.elapsed();
}

// The writer fed each chunk; `written` counts the chunks it took and the
// finalize that succeeded (chunks + 1 when nothing failed).
bench::Cost run_writer(const std::vector<float>& signal, std::size_t chunks, const fs::path& out,
                       std::size_t& written) {
  bench::Meter meter;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto writer = court_audio::StreamingMp3Writer::create(out, counter);
  if (!writer) {
    std::fprintf(stderr, "bench: %s\n", writer.error().c_str());
    std::exit(1);
  }
  const std::size_t cycle = signal.size() / kChunkSamples;
  written = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    const auto r = (*writer)->append_f32_samples(
        std::span<const float>(signal.data() + (c % cycle) * kChunkSamples, kChunkSamples));
    written += r.has_value();
  }
  written += (*writer)->finalize().has_value();
  writer->reset();
  return meter.elapsed();
}

bool bench_mp3(double audio_seconds) {
  const auto chunks = static_cast<std::size_t>(audio_seconds * 10);
  const auto signal = make_signal(16000 * 60, 16000, 1);
  testsupport::TempDir dir;
  bench::Cost bare = bench::Cost::worst(), writer = bench::Cost::worst();
  bool whole = true;
  for (int round = 0; round < 2; ++round) {
    bare = bare.best(run_bare(signal, chunks, dir / "bare.mp3"));
    std::size_t written = 0;
    writer = writer.best(run_writer(signal, chunks, dir / "writer.mp3", written));
    whole = all_arrived("mp3 writer", "chunks and the finish", written, chunks + 1) && whole;
  }
  std::printf("mp3: %.0f s of 16 kHz mono in %zu chunks: bare LAME %.3f s, processor %.3f s (%ju bytes); writer "
              "%.3f s, processor %.3f s (%ju bytes)\n",
              audio_seconds, chunks, bare.wall, bare.cpu, static_cast<std::uintmax_t>(fs::file_size(dir / "bare.mp3")),
              writer.wall, writer.cpu, static_cast<std::uintmax_t>(fs::file_size(dir / "writer.mp3")));
  if (!whole) return false;
  bench::print_ratio("mp3 writer / bare LAME", writer, bare, "target <= 1.15");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3600.0;
  const bool handler_whole = bench_block_handler(seconds);
  const bool mp3_whole = bench_mp3(seconds);
  return handler_whole && mp3_whole ? 0 : 1;
}
