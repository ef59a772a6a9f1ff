/*
 * Pins the bounded queue between threads: a send never blocks and fails when the queue is full or
 * the receiver closed, while a receive waits for a value, a timeout or the end of the last sender.
 * Lower time limits sit a little under the nominal waits to leave room for scheduling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "court_audio/channel.h"

using namespace court_audio;
using namespace std::chrono_literals;

TEST(BoundedChannel, FullChannelDropsTheNewestWithoutWaiting) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(BoundedChannel, RecvEndsWithTheLastSender) {
  auto [tx, rx] = make_channel<int>(8);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(7));
  tx.reset();
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_FALSE(rx.disconnected());  // tx2 still lives
  // The thread now holds the last sender. The receiver must still get 8, sent before the reset,
  // and only then see the end.
  std::thread later([s = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(50ms);
    s.try_send(8);
    s.reset();
  });
  EXPECT_EQ(rx.recv(), 8);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.disconnected());
  later.join();
}

TEST(BoundedChannel, RecvForTimesOutAndClosedReceiverRefusesSends) {
  auto [tx, rx] = make_channel<int>(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(80ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 70ms);
  EXPECT_FALSE(rx.disconnected());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.recv_for(1s), 1);
  rx.close();
  EXPECT_FALSE(tx.try_send(2));
}

TEST(BoundedChannel, WaitForRoomEndsWhenTheReceiverTakesOrIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread taker([&r = rx] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.recv(), 1);
  });
  auto t0 = std::chrono::steady_clock::now();
  tx.wait_for_room();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
  taker.join();
  // Fills the single slot again, so that the next wait can end only through close().
  EXPECT_TRUE(tx.try_send(2));
  std::thread closer([&r = rx] {
    std::this_thread::sleep_for(50ms);
    r.close();
  });
  tx.wait_for_room();  // full until the receiver goes
  closer.join();
  // A return from wait_for_room is no promise of room: here it came back because the receiver had
  // gone.
  EXPECT_FALSE(tx.try_send(3));
}
