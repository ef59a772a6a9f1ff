// The byte stream to the live worker's standard input: 12-byte headers
// ("TSPC", type, three zero bytes, payload length little-endian) followed by
// the payload, and the queue element the packet writer takes them from.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "court_audio/channel.h"

namespace court_audio {

inline constexpr std::uint8_t kPacketAudio = 1;
inline constexpr std::uint8_t kPacketPause = 2;
inline constexpr std::uint8_t kPacketSpeechConfig = 3;
inline constexpr std::uint8_t kPacketSpeakerRole = 4;
inline constexpr std::uint8_t kPacketReassign = 5;
inline constexpr std::uint8_t kPacketHotwords = 6;
inline constexpr std::uint8_t kPacketEnd = 9;

inline constexpr std::size_t kPacketHeaderBytes = 12;

struct AudioPacket {
  std::vector<float> samples;
};
struct ControlPacket {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};
struct EndPacket {};

using WorkerPacket = std::variant<AudioPacket, ControlPacket, EndPacket>;
using PacketSender = Sender<WorkerPacket>;
using PacketReceiver = Receiver<WorkerPacket>;

// Writes one whole packet to `fd`, repeating short writes. Fails with
// "写入语音管道失败: <system text>" on the first I/O error; nothing is retried.
std::expected<void, std::string> write_framed_packet(int fd, std::uint8_t type,
                                                      std::span<const std::uint8_t> payload);

// Appends the samples as little-endian IEEE-754 binary32 to `out`.
void append_f32_le(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Control packets with compact JSON payloads, keys in ascending order.
ControlPacket make_speaker_role_packet(const std::string& speaker_id, const std::string& label,
                                       const std::string& role_category);
ControlPacket make_reassign_packet(const std::string& utterance_id, const std::string& target_speaker_id,
                                   const std::string& label, const std::string& role_category);
ControlPacket make_hotwords_packet(const std::vector<std::string>& hotwords);

// The packet writer's loop ("ts-court-stdin"): one framed packet per queued
// element until End (written, then nothing more), the first failed write or
// the last sender gone. Payloads and samples are zeroed after writing. The
// pipe is closed on return; the answer is the failed write's message.
std::expected<void, std::string> run_packet_writer(PacketReceiver& rx, int fd);

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t bytes);
template <typename T>
void wipe_vector(std::vector<T>& v) {
  if (!v.empty()) wipe(v.data(), v.size() * sizeof(T));
}

}  // namespace court_audio
