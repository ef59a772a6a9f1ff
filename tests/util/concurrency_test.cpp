/*
 * Checks the lock that remembers a failed holder, the thread pool that grows and shrinks with its
 * load, and the hash and Base64 helpers. The pool tests poll with a time limit instead of sleeping
 * for a fixed time, so they end soon when things go well and still end when they do not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "util/blocking_pool.h"
#include "util/crypto.h"
#include "util/guarded.h"

namespace {

TEST(Guarded, HolderThatThrowsLeavesItBroken) {
  util::Guarded<int> g(1);
  EXPECT_FALSE(g.broken());
  try {
    auto lock = g.lock();
    *lock = 2;
    // Unwinding destroys the guard while this exception is in flight, and that is what marks g as
    // broken.
    throw std::runtime_error("fail inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.broken());
  EXPECT_THROW(g.lock(), util::BrokenLock);
  // The value written before the throw is kept, and can still be read by a caller that accepts a
  // half-done change.
  EXPECT_EQ(*g.lock_ignoring_broken(), 2);
}

TEST(Guarded, ExceptionThrownOutsideTheLockDoesNotBreakIt) {
  util::Guarded<int> g(1);
  try {
    { auto lock = g.lock(); *lock = 3; }
    throw std::runtime_error("after unlock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.broken());
  // A guard taken while another exception is already unwinding is not blamed for it.
  struct Probe {
    util::Guarded<int>* g;
    // Runs while p is being unwound, so an exception is already active both when the lock is taken
    // and when it is released. A guard that asked only whether some exception is active would mark
    // g as broken.
    ~Probe() { auto l = g->lock(); *l = 4; }
  };
  try {
    Probe p{&g};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.broken());
  // The 4 proves that the destructor did take the lock during unwinding.
  EXPECT_EQ(g.get(), 4);
}

TEST(BlockingPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  util::BlockingPool pool(64, std::chrono::milliseconds(200));
  constexpr int kBlocked = 16;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::vector<std::future<int>> futs;
  // Starts 17 tasks that hold their threads until release is set. With fewer threads than tasks,
  // started could never reach 17.
  for (int i = 0; i < kBlocked + 1; ++i) {
    futs.push_back(pool.spawn([&, i] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return i;
    }));
  }
  // All tasks run at once: none waits for another to finish.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started < kBlocked + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must not be an ASSERT: returning here would skip the release below and leave the tasks
  // looping.
  EXPECT_EQ(started.load(), kBlocked + 1);
  release = true;
  for (int i = 0; i < kBlocked + 1; ++i) EXPECT_EQ(futs[i].get(), i);
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(BlockingPool, ExceptionReachesTheFutureAndPoolGoesOn) {
  util::BlockingPool pool;
  auto bad = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  // The exception is stored in the future and rethrown in this thread by get.
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(pool.spawn([] { return 7; }).get(), 7);
}

TEST(BlockingPool, IdleWorkersEnd) {
  util::BlockingPool pool(8, std::chrono::milliseconds(20));
  // Waiting for the result shows that a worker ran, so a count of zero below means that it has
  // ended, not that none was started.
  pool.spawn([] {}).get();
  // Waits at most about 200 * 5 ms = 1 s, far beyond the 20 ms given to the pool.
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(Crypto, Sha256AndBase64KnownAnswers) {
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  util::Sha256 inc;
  inc.update("a");
  inc.update("bc");
  EXPECT_EQ(inc.hex(), util::sha256_hex("abc"));
  struct Case { std::string raw, b64; };
  // Lengths 0 to 3 cover each padding form. The last string needs its explicit length, since it
  // begins with a NUL and would otherwise be empty.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xFF", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::base64_encode(c.raw), c.b64);
    EXPECT_EQ(util::base64_decode(c.b64).value_or("?"), c.raw);
  }
  // In turn: a length that is no multiple of 4, a character outside the alphabet, data after the
  // padding, and padding at the front.
  for (const char* bad : {"Zg=", "Z!==", "Zg=a", "=Zg="}) EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
}

// A final character with bits that no decoded byte holds used to decode
// ("QR==" gave "A"), so two texts stood for one byte string.
TEST(Crypto, Base64DecodeRefusesStrayTrailingBits) {
  struct Case { const char* b64; std::optional<std::string> raw; };
  const Case cases[] = {
      {"QQ==", "A"}, {"QR==", std::nullopt}, {"QT==", std::nullopt}, {"Qf==", std::nullopt},
      {"QUI=", "AB"}, {"QUJ=", std::nullopt}, {"QUL=", std::nullopt}, {"QUJD", "ABC"},
      {"AP8=", std::string("\0\xFF", 2)}, {"AP9=", std::nullopt}, {"Zm9vYg==", "foob"}, {"Zm9vYh==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = util::base64_decode(c.b64);
    if (c.raw) EXPECT_EQ(got.value_or("?"), *c.raw) << c.b64;
    else EXPECT_FALSE(got.has_value()) << c.b64;
  }
}

}  // namespace
