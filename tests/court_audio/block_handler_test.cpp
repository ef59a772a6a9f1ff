/*
 * Drives the audio block handler with hand-made sample blocks and a clock the test moves itself,
 * so no device or real waiting is involved. Blocks are mixed to mono, brought to 16 kHz and cut
 * into chunks of 1600 samples, which go to a packet queue and, if there is one, an MP3 queue.
 * Level events leave separately, through the recording handle.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "court_audio/block_handler.h"
#include "support/recording_handle.h"

using namespace court_audio;
using namespace std::chrono_literals;

TEST(MixToMono, ConversionsAndFrames) {
  struct Case {
    const char* name;
    std::vector<float> got;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  std::vector<float> out;
  // Each call replaces the contents of `out`, so one buffer serves all the cases. Signed samples
  // are divided by 32768; unsigned ones are first shifted down by 32768, so 65535 gives
  // 32767/32768. An incomplete last frame is averaged over the samples it has: 0.8 stays 0.8, not
  // 0.4.
  mix_to_mono(std::vector<std::int16_t>{-32768, 16384, 0}, 1, out);
  cases.push_back({"i16", out, {-1.0f, 0.5f, 0.0f}});
  mix_to_mono(std::vector<std::uint16_t>{0, 32768, 65535}, 1, out);
  cases.push_back({"u16", out, {-1.0f, 0.0f, 32767.0f / 32768.0f}});
  mix_to_mono(std::vector<float>{0.2f, 0.4f, 0.8f}, 2, out);
  cases.push_back({"three samples on two channels", out, {0.3f, 0.8f}});
  mix_to_mono(std::vector<float>{3.0f, 1.0f, -5.0f, -1.0f}, 2, out);
  cases.push_back({"clamped", out, {1.0f, -1.0f}});
  mix_to_mono(std::vector<float>{0.5f, -0.5f}, 0, out);
  cases.push_back({"zero channels taken as one", out, {0.5f, -0.5f}});
  for (const auto& c : cases) {
    ASSERT_EQ(c.got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(c.got[i], c.want[i]) << c.name << " " << i;
  }
  EXPECT_LT(cases[1].got[2], 1.0f);
}

namespace {

// Owns a handler with the far ends of its queues. The handler's clock captures `this`, so a Rig
// must stay where it was built; tests advance time by changing `now`.
struct Rig {
  std::shared_ptr<testsupport::RecordingHandle> handle = std::make_shared<testsupport::RecordingHandle>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  BlockHandler::Clock::time_point now{};
  std::optional<PacketReceiver> packets;
  std::optional<Mp3Receiver> mp3;
  std::unique_ptr<BlockHandler> handler;

  Rig(std::uint32_t rate, std::uint32_t channels, bool with_mp3, std::size_t packet_cap = 96) {
    auto [ptx, prx] = make_channel<WorkerPacket>(packet_cap);
    packets.emplace(std::move(prx));
    std::optional<Mp3Sender> mtx;
    if (with_mp3) {
      auto [tx, rx] = make_channel<std::vector<float>>(128);
      mtx.emplace(std::move(tx));
      mp3.emplace(std::move(rx));
    }
    handler = std::make_unique<BlockHandler>(rate, channels, std::move(ptx), std::move(mtx), paused, handle,
                                             [this] { return now; });
  }
  // Drains what is queued without waiting, so a second call returns only chunks made since the
  // first.
  std::vector<std::vector<float>> audio_chunks() {
    std::vector<std::vector<float>> out;
    while (auto p = packets->recv_for(0ms)) out.push_back(std::get<AudioPacket>(*p).samples);
    return out;
  }
  std::vector<util::OrderedJson> levels() {
    std::vector<util::OrderedJson> out;
    for (auto& [name, payload] : handle->events)
      if (name == "court-mic-level") out.push_back(payload);
    // Cleared so that the next call sees new events only; this drops events of other names too.
    handle->events.clear();
    return out;
  }
};

}  // namespace

TEST(BlockHandler, StereoAt48kMakesOneChunkPer4800Frames) {
  Rig rig(48000, 2, true);
  std::vector<float> block(2 * 480);  // 10 ms
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 ? 0.5f : 0.1f);
  for (int i = 0; i < 10; ++i) rig.handler->on_f32(block);
  auto chunks = rig.audio_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 1600u);
  for (float s : chunks[0]) ASSERT_FLOAT_EQ(s, 0.3f);
  auto mp3 = rig.mp3->recv_for(0ms);
  ASSERT_TRUE(mp3);
  EXPECT_EQ(*mp3, chunks[0]);
  // 4800 frames make 1601 outputs at step 3: the 1601st waits for 1599 more.
  rig.handler->on_f32(std::vector<float>(2 * 4796, 0.0f));
  EXPECT_EQ(rig.audio_chunks().size(), 0u);
  // One stereo frame more. At step 3, output k is ready after 3(k-1) frames, so output 3200, the
  // end of the second chunk, needs 9597 frames; 4800 + 4796 is one short.
  rig.handler->on_f32(std::vector<float>(2, 0.0f));
  EXPECT_EQ(rig.audio_chunks().size(), 1u);
}

TEST(BlockHandler, LevelEventsAreThrottledAndCapped) {
  Rig rig(16000, 1, false);
  rig.handler->on_f32(std::vector<float>(160, 5.0f));  // clamped to 1: rms 1
  rig.now += 50ms;
  rig.handler->on_f32(std::vector<float>(160, 0.5f));  // within 110 ms: not metered
  // 50 + 60 ms is exactly 110 ms since the last event, which is enough for the next one.
  rig.now += 60ms;
  rig.handler->on_f32(std::vector<float>(160, 0.5f));
  rig.now += 200ms;
  rig.handler->on_f32({});  // empty block: no event
  auto levels = rig.levels();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].dump(), R"({"rms":1.0,"paused":false})");
  EXPECT_FLOAT_EQ(levels[1]["rms"].get<float>(), 0.5f);
}

TEST(BlockHandler, PausedBlocksAreDroppedAndMeteredAsZero) {
  Rig rig(48000, 1, true);
  rig.handler->on_f32(std::vector<float>(2400, 0.25f));  // 800 pending samples
  // Discards the event of the unpaused block, which also started the interval that the paused
  // events are timed from.
  rig.levels();
  rig.paused->store(true);
  for (int i = 0; i < 60; ++i) {  // 600 ms of 10 ms blocks
    rig.now += 10ms;
    rig.handler->on_f32(std::vector<float>(480, 0.9f));
  }
  auto levels = rig.levels();
  ASSERT_EQ(levels.size(), 2u);  // at 250 ms and 500 ms after the last event
  for (auto& l : levels) EXPECT_EQ(l.dump(), R"({"rms":0.0,"paused":true})");
  EXPECT_TRUE(rig.audio_chunks().empty());
  EXPECT_FALSE(rig.mp3->recv_for(0ms));
  // Resuming continues the pending samples: 800 more make one chunk of the
  // earlier level only, none of the paused audio.
  rig.paused->store(false);
  rig.handler->on_f32(std::vector<float>(2400, 0.25f));
  auto chunks = rig.audio_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  for (float s : chunks[0]) ASSERT_FLOAT_EQ(s, 0.25f);
}

TEST(BlockHandler, FullQueuesDropChunksWithoutWaiting) {
  Rig rig(16000, 1, false, 2);
  // At 16 kHz each block of 1600 samples is one chunk. The queue holds two and nobody reads it
  // meanwhile, so the other three are lost.
  for (int i = 0; i < 5; ++i) rig.handler->on_i16(std::vector<std::int16_t>(1600, 16384));
  auto chunks = rig.audio_chunks();
  EXPECT_EQ(chunks.size(), 2u);
  rig.packets->close();
  rig.handler->on_u16(std::vector<std::uint16_t>(1600, 32768));  // receiver gone: dropped, no crash
}
