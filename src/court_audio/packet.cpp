/*
 * Frames messages for the worker and writes them to a pipe. The make_ functions build control
 * packets with JSON payloads; run_packet_writer() takes queued elements one at a time, turns audio
 * samples into bytes, and sends each element through write_framed_packet() and write_all(). Header
 * and payload leave in separate writes, so a single thread must do all the writing to the
 * descriptor, or frames would interleave.
 */
#include "court_audio/packet.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "proc_util/process.h"

namespace court_audio {

namespace {

// Loops because write() may accept only part of the data: if 4096 of 6400 bytes go out, the next
// round sends the remaining 2304. An interrupted call is repeated with nothing advanced.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("写入语音管道失败: " + proc_util::errno_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

ControlPacket json_packet(std::uint8_t type, const nlohmann::json& body) {
  // The replace handler substitutes invalid UTF-8 in labels or hotwords; the default handler would
  // throw here. The temporary text is zeroed once the packet holds its own copy.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ControlPacket p{type, std::vector<std::uint8_t>(text.begin(), text.end())};
  wipe(text.data(), text.size());
  return p;
}

}  // namespace

void wipe(void* data, std::size_t bytes) {
  if (data && bytes) explicit_bzero(data, bytes);
}

std::expected<void, std::string> write_framed_packet(int fd, std::uint8_t type,
                                                      std::span<const std::uint8_t> payload) {
  std::uint8_t header[kPacketHeaderBytes] = {'T', 'S', 'P', 'C', type, 0, 0, 0, 0, 0, 0, 0};
  auto len = static_cast<std::uint32_t>(payload.size());
  // Least significant byte first: 6400 is 0x1900, so bytes 8 to 11 become 00 19 00 00.
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  if (auto r = write_all(fd, header, sizeof header); !r) return r;
  if (payload.empty()) return {};
  return write_all(fd, payload.data(), payload.size());
}

void append_f32_le(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  for (float s : samples) {
    auto bits = std::bit_cast<std::uint32_t>(s);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

ControlPacket make_speaker_role_packet(const std::string& speaker_id, const std::string& label,
                                       const std::string& role_category) {
  return json_packet(kPacketSpeakerRole,
                     {{"label", label}, {"role_category", role_category}, {"speaker_id", speaker_id}});
}

ControlPacket make_reassign_packet(const std::string& utterance_id, const std::string& target_speaker_id,
                                   const std::string& label, const std::string& role_category) {
  return json_packet(kPacketReassign, {{"label", label},
                                       {"role_category", role_category},
                                       {"target_speaker_id", target_speaker_id},
                                       {"utterance_id", utterance_id}});
}

ControlPacket make_hotwords_packet(const std::vector<std::string>& hotwords) {
  return json_packet(kPacketHotwords, {{"custom_hotwords", hotwords}});
}

std::expected<void, std::string> run_packet_writer(PacketReceiver& rx, int fd) {
  std::vector<std::uint8_t> audio_bytes;
  audio_bytes.reserve(6400);
  std::expected<void, std::string> result;
  while (auto packet = rx.recv()) {
    bool end = false;
    if (auto* a = std::get_if<AudioPacket>(&*packet)) {
      // wipe_vector() zeroes the contents but keeps the size, so without this clear the old
      // block's zeros would precede the new samples. The reserved 6400 bytes hold 1600 samples
      // before the buffer has to grow.
      audio_bytes.clear();
      append_f32_le(a->samples, audio_bytes);
      result = write_framed_packet(fd, kPacketAudio, audio_bytes);
      wipe_vector(audio_bytes);
      wipe_vector(a->samples);
    } else if (auto* c = std::get_if<ControlPacket>(&*packet)) {
      result = write_framed_packet(fd, c->type, c->payload);
      wipe_vector(c->payload);
    } else {
      result = write_framed_packet(fd, kPacketEnd, {});
      end = true;
    }
    // End stops the loop even after a good write, so elements queued behind it are not sent.
    if (!result || end) break;
  }
  // Every way out of the loop passes here. This function owns fd, so the caller must not close it
  // again.
  rx.close();
  ::close(fd);
  return result;
}

}  // namespace court_audio
