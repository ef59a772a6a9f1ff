/*
 * Turns mono 16 kHz float chunks into a constant-bitrate MP3 on disk and publishes the growing
 * byte count through a shared counter. create() opens the file and sets up LAME; run_mp3_thread()
 * then feeds chunks to append_f32_samples(), which encodes into ready_ and has
 * drain_ready_packets() move those bytes to the file. When the queue ends, finalize() drains the
 * encoder and patches the first frame. The writer takes no lock, so calls on one object must not
 * overlap.
 */
#include "court_audio/mp3_writer.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include <lame/lame.h>

#include "court_audio/packet.h"
#include "proc_util/process.h"

namespace court_audio {

namespace {

constexpr std::size_t kFileBuffer = 32768;

std::expected<lame_t, std::string> make_encoder() {
  lame_t l = lame_init();
  if (!l) return std::unexpected(std::string("编码会谈 MP3 采样失败: lame_init"));
  lame_set_num_channels(l, 1);
  lame_set_mode(l, MONO);
  lame_set_in_samplerate(l, 16000);
  lame_set_out_samplerate(l, 16000);
  lame_set_VBR(l, vbr_off);
  lame_set_brate(l, 48);
  // Makes LAME reserve a tag frame at the start of the output. rewrite_header_frame() later
  // overwrites that space, which would otherwise hold audio.
  lame_set_bWriteVbrTag(l, 1);
  if (lame_init_params(l) < 0) {
    lame_close(l);
    return std::unexpected(std::string("编码会谈 MP3 采样失败: lame_init_params"));
  }
  return l;
}

}  // namespace

StreamingMp3Writer::StreamingMp3Writer(std::FILE* file, lame_t lame, Counter counter)
    : file_(file), lame_(lame), counter_(std::move(counter)), io_buffer_(kFileBuffer),
      last_flush_(std::chrono::steady_clock::now()) {
  // setvbuf has to precede any other operation on the stream, and io_buffer_ has to outlive it.
  // The destructor body closes the file before the members are destroyed, which keeps that order.
  std::setvbuf(file_, reinterpret_cast<char*>(io_buffer_.data()), _IOFBF, io_buffer_.size());
  if (counter_) counter_->store(0);
}

StreamingMp3Writer::~StreamingMp3Writer() {
  if (file_) std::fclose(file_);
  if (lame_) lame_close(lame_);
  wipe_vector(ready_);
}

std::expected<std::unique_ptr<StreamingMp3Writer>, std::string> StreamingMp3Writer::create(
    const std::filesystem::path& path, Counter counter) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("创建会谈录音目录失败 (" + parent.string() + "): " + ec.message());
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    return std::unexpected(
        "创建会谈录音文件失败 (" + path.string() + "): " + proc_util::errno_text(errno));
  }
  auto lame = make_encoder();
  if (!lame) {
    std::fclose(f);
    return std::unexpected(lame.error());
  }
  return std::unique_ptr<StreamingMp3Writer>(new StreamingMp3Writer(f, *lame, std::move(counter)));
}

std::expected<std::uint64_t, std::string> StreamingMp3Writer::append_f32_samples(std::span<const float> samples) {
  if (samples.empty() || finalized_) return bytes_written_;
  auto n = samples.size();
  // LAME's worst case is 1.25 bytes per sample plus 7200: 1600 samples give 1600 + 400 + 7200 =
  // 9200 bytes.
  ready_.resize(n + n / 4 + 7200);
  int got = lame_encode_buffer_ieee_float(lame_, samples.data(), samples.data(), static_cast<int>(n),
                                          ready_.data(), static_cast<int>(ready_.size()));
  if (got < 0) return std::unexpected("编码会谈 MP3 采样失败: LAME error " + std::to_string(got));
  ready_len_ = static_cast<std::size_t>(got);
  if (auto r = drain_ready_packets(); !r) return std::unexpected(r.error());
  auto now = std::chrono::steady_clock::now();
  // Age is checked when a chunk arrives, not by a timer. last_flush_ moves only after a successful
  // flush, so a failed one is tried again with the next chunk.
  if (now - last_flush_ < std::chrono::seconds(2)) return bytes_written_;
  if (std::fflush(file_) != 0) {
    return std::unexpected("刷写会谈 MP3 缓冲失败: " + proc_util::errno_text(errno));
  }
  last_flush_ = now;
  return bytes_written_;
}

std::expected<void, std::string> StreamingMp3Writer::drain_ready_packets() {
  if (ready_len_ > 0) {
    if (std::fwrite(ready_.data(), 1, ready_len_, file_) != ready_len_) {
      ready_len_ = 0;
      return std::unexpected("写入会谈 MP3 音频帧失败: " + proc_util::errno_text(errno));
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates at the maximum instead of wrapping round to a small count.
    bytes_written_ = kMax - bytes_written_ < ready_len_ ? kMax : bytes_written_ + ready_len_;
    wipe(ready_.data(), ready_len_);
    ready_len_ = 0;
  }
  if (counter_) counter_->store(bytes_written_);
  return {};
}

void StreamingMp3Writer::rewrite_header_frame() {
  unsigned char tag[4096];
  std::size_t len = lame_get_lametag_frame(lame_, tag, sizeof tag);
  // LAME answers 0 when it has no tag and the needed size when the buffer is too small. A tag
  // longer than the bytes written so far cannot fit over the reserved frame, so the file is left
  // as it is.
  if (len == 0 || len > sizeof tag || len > bytes_written_) return;
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return;
  (void)std::fwrite(tag, 1, len, file_);
  (void)std::fseek(file_, 0, SEEK_END);
  (void)std::fflush(file_);
}

std::expected<std::uint64_t, std::string> StreamingMp3Writer::finalize() {
  if (finalized_) return bytes_written_;
  // Set before the work, so a failed finalize is not repeated: later calls just return the count,
  // and later chunks are ignored.
  finalized_ = true;
  ready_.resize(7200);
  int got = lame_encode_flush(lame_, ready_.data(), static_cast<int>(ready_.size()));
  ready_len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (auto r = drain_ready_packets(); !r) return std::unexpected(r.error());
  if (std::fflush(file_) != 0) {
    return std::unexpected("刷写会谈 MP3 尾帧失败: " + proc_util::errno_text(errno));
  }
  rewrite_header_frame();
  if (counter_) counter_->store(bytes_written_);
  return bytes_written_;
}

void run_mp3_thread(Receiver<std::vector<float>>& rx, StreamingMp3Writer& writer) {
  while (auto chunk = rx.recv()) {
    (void)writer.append_f32_samples(*chunk);
    wipe_vector(*chunk);
  }
  (void)writer.finalize();
}

}  // namespace court_audio
