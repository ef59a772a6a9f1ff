// The meeting recording: 16 kHz mono chunks encoded to MP3 (LAME, CBR
// 48 kbit/s) as they arrive, written through a 32 KiB buffer flushed at
// least every 2 seconds. Owned by the MP3 thread alone; the byte counter is
// the only shared item.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "court_audio/channel.h"

struct lame_global_struct;

namespace court_audio {

class StreamingMp3Writer {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  // Creates the missing folders and the file (truncating one already there).
  // Errors: "创建会谈录音目录失败 (<folder>): <text>",
  // "创建会谈录音文件失败 (<path>): <text>", or the encoder's set-up failure.
  static std::expected<std::unique_ptr<StreamingMp3Writer>, std::string> create(
      const std::filesystem::path& path, Counter counter);

  // Encodes one chunk; answers the bytes written so far. An empty chunk or a
  // finalized writer does nothing.
  std::expected<std::uint64_t, std::string> append_f32_samples(std::span<const float> samples);
  // Writes the encoder's ready bytes and publishes the count.
  std::expected<void, std::string> drain_ready_packets();
  // Flushes the encoder's last frames and the file, rewrites the header
  // frame at the start; answers the final size. A second call does nothing.
  std::expected<std::uint64_t, std::string> finalize();

  std::uint64_t bytes_written() const { return bytes_written_; }

  ~StreamingMp3Writer();
  StreamingMp3Writer(const StreamingMp3Writer&) = delete;
  StreamingMp3Writer& operator=(const StreamingMp3Writer&) = delete;

 private:
  StreamingMp3Writer(std::FILE* file, lame_global_struct* lame, Counter counter);
  void rewrite_header_frame();

  std::FILE* file_;
  lame_global_struct* lame_;
  Counter counter_;
  std::vector<unsigned char> io_buffer_;
  std::vector<unsigned char> ready_;  // encoded bytes not yet handed to the file
  std::size_t ready_len_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
  std::uint64_t bytes_written_ = 0;
  bool finalized_ = false;
};

// The MP3 thread's loop ("ts-meeting-mp3"): encodes each chunk taken from the
// queue (errors ignored), zeroes it, and finalizes once the last sender is
// gone.
void run_mp3_thread(Receiver<std::vector<float>>& rx, StreamingMp3Writer& writer);

}  // namespace court_audio
