/*
 * Checks the byte layout of packets sent down a pipe to a worker, and how the writer loop ends.
 * The expected bytes are put together by hand, while run_writer() queues packets in a channel,
 * lets run_packet_writer() empty it into a pipe and returns what a reader thread collected. The
 * collecting works because the reader sees end of file once the write end is closed, so who closes
 * that end, and when, matters throughout.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "court_audio/packet.h"

using namespace court_audio;

namespace {

// Everything written to a pipe's write end, read after the writer closed it.
struct PipeCapture {
  // -1 marks an end that was closed or handed over. Tests that give an end away put -1 here with
  // std::exchange, so the destructor does not close the same descriptor number twice.
  int rd = -1, wr = -1;
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~PipeCapture() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  // Returns when read() gives 0, which needs the write end closed, or on a read error. Called with
  // the write end still open and idle, it would block.
  std::string drain() {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Twelve bytes: four of magic, the type, three zero bytes, then the length with its lowest byte
// first. A length of 6400 (0x1900) becomes 00 19 00 00.
std::string header(std::uint8_t type, std::uint32_t len) {
  std::string h = "TSPC";
  h += static_cast<char>(type);
  h += std::string(3, '\0');
  for (int i = 0; i < 4; ++i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  return h;
}

// Nothing receives until the whole list is queued, so capacity must be at least the number of
// packets or try_send() fails.
std::string run_writer(std::vector<WorkerPacket> packets, std::size_t capacity = 96) {
  PipeCapture pipe;
  auto [tx, rx] = make_channel<WorkerPacket>(capacity);
  for (auto& p : packets) EXPECT_TRUE(tx.try_send(std::move(p)));
  // With the last sender gone the writer stops after the queued packets, even when no EndPacket is
  // among them.
  tx.reset();
  std::string out;
  std::thread reader([&] { out = pipe.drain(); });
  // The writer takes over the descriptor and closes it, which is what lets the reader thread
  // finish.
  int wr = std::exchange(pipe.wr, -1);
  EXPECT_TRUE(run_packet_writer(rx, wr).has_value());
  reader.join();
  return out;
}

}  // namespace

TEST(WorkerFraming, PacketsAreLaidOutByteForByte) {
  std::vector<float> chunk(1600);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i) / 1600.0f - 0.5f;
  struct Case {
    const char* name;
    WorkerPacket packet;
    std::string expected;
  };
  std::string audio_payload;
  for (float f : chunk) {
    // Taking the bits apart by shifts gives little-endian bytes on any host: the first sample,
    // -0.5, is 0xBF000000 and becomes 00 00 00 BF.
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) audio_payload += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  // Keys are expected in alphabetical order and Chinese text as raw UTF-8, so the length in the
  // header counts bytes, not characters.
  const std::string role = R"({"label":"","role_category":"judge","speaker_id":"S1"})";
  const std::string reassign =
      R"({"label":"原告","role_category":"plaintiff","target_speaker_id":"S2","utterance_id":"u-7"})";
  std::vector<Case> cases;
  cases.push_back({"end", EndPacket{}, header(9, 0)});
  cases.push_back({"pause", ControlPacket{kPacketPause, {}}, header(2, 0)});
  cases.push_back({"audio", AudioPacket{chunk}, header(1, 6400) + audio_payload});
  cases.push_back({"role with empty label", make_speaker_role_packet("S1", "", "judge"), header(4, role.size()) + role});
  cases.push_back({"reassign", make_reassign_packet("u-7", "S2", "原告", "plaintiff"),
                   header(5, reassign.size()) + reassign});
  const std::string no_words = R"({"custom_hotwords":[]})";
  const std::string words = R"({"custom_hotwords":["甲方","b"]})";
  cases.push_back({"empty hot-words", make_hotwords_packet({}), header(6, no_words.size()) + no_words});
  cases.push_back({"hot-words", make_hotwords_packet({"甲方", "b"}), header(6, words.size()) + words});
  for (auto& c : cases) {
    std::vector<WorkerPacket> one;
    one.push_back(std::move(c.packet));
    std::string got = run_writer(std::move(one));
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_EQ(header(1, 6400).size() + audio_payload.size(), 6412u);
}

TEST(WorkerFraming, NothingReachesThePipeAfterEnd) {
  std::vector<WorkerPacket> packets;
  packets.push_back(ControlPacket{kPacketPause, {}});
  packets.push_back(EndPacket{});
  // These two are already in the channel when the end packet is written; they are dropped and the
  // writer still reports success.
  packets.push_back(ControlPacket{kPacketPause, {}});
  packets.push_back(AudioPacket{std::vector<float>(1600, 0.25f)});
  EXPECT_EQ(run_writer(std::move(packets)), header(2, 0) + header(9, 0));
}

TEST(WorkerFraming, LastSenderGoneClosesThePipeWithoutEnd) {
  std::vector<WorkerPacket> packets;
  packets.push_back(ControlPacket{kPacketPause, {}});
  EXPECT_EQ(run_writer(std::move(packets)), header(2, 0));
}

TEST(WorkerFraming, WriteFailureEndsTheWriterWithTheMessage) {
  PipeCapture pipe;
  ::close(std::exchange(pipe.rd, -1));  // no reader: EPIPE
  // Writing to a pipe without a reader also raises SIGPIPE, so the error can be seen only where
  // that signal does not kill the process.
  auto r = write_framed_packet(pipe.wr, kPacketEnd, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入语音管道失败: ")) << r.error();

  auto [tx, rx] = make_channel<WorkerPacket>(4);
  // The sender stays alive here, so it is the failed write and not a closed channel that ends the
  // writer.
  ASSERT_TRUE(tx.try_send(ControlPacket{kPacketPause, {}}));
  ASSERT_TRUE(tx.try_send(EndPacket{}));
  auto w = run_packet_writer(rx, std::exchange(pipe.wr, -1));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().starts_with("写入语音管道失败: "));
  // The writer dropped its receiver: later sends fail at once.
  EXPECT_FALSE(tx.try_send(EndPacket{}));
}

TEST(WorkerFraming, LargePayloadSurvivesShortWrites) {
  // A payload larger than the pipe buffer is written in several calls.
  std::vector<std::uint8_t> big(1 << 20);
  // 7 is odd, so the pattern passes through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  PipeCapture pipe;
  std::string got;
  // Reading has to run alongside the write: a mebibyte does not fit in the pipe, and the writer
  // would block for good.
  std::thread reader([&] { got = pipe.drain(); });
  // Unlike run_packet_writer(), this call leaves the descriptor open, so the test closes it to let
  // drain() return.
  ASSERT_TRUE(write_framed_packet(pipe.wr, kPacketHotwords, big).has_value());
  ::close(std::exchange(pipe.wr, -1));
  reader.join();
  ASSERT_EQ(got.size(), 12 + big.size());
  EXPECT_EQ(got.substr(0, 12), header(6, 1u << 20));
  EXPECT_EQ(std::memcmp(got.data() + 12, big.data(), big.size()), 0);
}
