/*
 * Checks the linear resampler to 16 kHz for output lengths, exact values and independence from how
 * the input is cut into blocks. process_into() appends to the vector it is given and carries its
 * position and last sample into the next call, so successive calls on one object form one stream.
 * Comparisons between a whole and a split input therefore use a fresh object for each side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "court_audio/resampler.h"

using court_audio::LinearResampler16k;

namespace {
// A sine and not a straight line, at 0.01 radians per sample.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.01f);
  return v;
}
}  // namespace

TEST(LinearResampler16k, RatesAndLengths) {
  struct Case {
    double rate;
    // Input samples per output sample, the rate divided by 16000: 44100 / 16000 = 2.75625.
    double step;
    std::size_t in;
    // When interpolating, the count is in / step rounded down, plus one: 4800 / 3 + 1 = 1601, and
    // 10 / 0.5 + 1 = 21. Passing through gives exactly as many as came in.
    std::size_t out;
  };
  // One output at position 0, then one every `step` inputs up to position n.
  const Case cases[] = {
      {48000, 3.0, 4800, 1601},
      {44100, 2.75625, 4410, 1601},
      {8000, 0.5, 800, 1601},
      {4000, 0.5, 800, 1601},  // below 8000: taken as 8000
      {0, 0.5, 10, 21},
      {16000, 1.0, 1600, 1600},
      {16000.4, 16000.4 / 16000, 1600, 1600},  // within 0.5: passed through
  };
  for (const auto& c : cases) {
    LinearResampler16k r(c.rate);
    EXPECT_DOUBLE_EQ(r.step(), c.step) << c.rate;
    std::vector<float> out;
    r.process_into(ramp(c.in), out);
    EXPECT_EQ(out.size(), c.out) << c.rate;
  }
}

TEST(LinearResampler16k, PassThroughStaysUnprimed) {
  LinearResampler16k r(16000);
  auto in = ramp(333);
  std::vector<float> out;
  r.process_into(in, out);
  EXPECT_EQ(out, in);
  // Passing samples through leaves the interpolation state untouched.
  EXPECT_FALSE(r.primed());
}

TEST(LinearResampler16k, InterpolatesFromTheFirstSample) {
  LinearResampler16k r(8000);  // step 0.5
  std::vector<float> out;
  r.process_into(std::vector<float>{1.0f, 3.0f}, out);
  // x = [1, 1, 3]: positions 0, 0.5, 1, 1.5, 2
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.0f, 1.0f, 2.0f, 3.0f}));
  // Clearing the output does not reset the resampler. The next position would have been 2.5;
  // counted from the last sample, at 2, it is 0.5, halfway between 3 and 5.
  out.clear();
  r.process_into(std::vector<float>{5.0f}, out);
  // x = [3, 5]: position carried as 0.5, then 1
  EXPECT_EQ(out, (std::vector<float>{4.0f, 5.0f}));
  out.clear();
  r.process_into({}, out);
  EXPECT_TRUE(out.empty());
}

TEST(LinearResampler16k, BlockWithoutOutputCarriesPosition) {
  LinearResampler16k r(96000);  // step 6
  std::vector<float> whole, split;
  auto in = ramp(20);
  r.process_into(in, whole);
  LinearResampler16k s(96000);
  // Single samples mostly produce nothing: 20 inputs give outputs at positions 0, 6, 12 and 18.
  // The step is a whole number, so the results can be compared exactly.
  for (float f : in) s.process_into(std::vector<float>{f}, split);
  EXPECT_EQ(whole, split);
}

TEST(LinearResampler16k, RandomSplitsGiveTheSameOutputAsOneBlock) {
  // A fixed seed makes the same splits on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (double rate : {48000.0, 44100.0, 22050.0, 11025.0, 8000.0, 96000.0}) {
    auto in = ramp(48000);
    LinearResampler16k one(rate);
    std::vector<float> expected;
    one.process_into(in, expected);
    for (int trial = 0; trial < 5; ++trial) {
      LinearResampler16k r(rate);
      std::vector<float> got;
      std::size_t pos = 0;
      while (pos < in.size()) {
        // Lengths run from 0 to 699, so empty blocks are tried in mid-stream too.
        std::size_t len = std::min<std::size_t>(in.size() - pos, rng() % 700);
        r.process_into(std::span<const float>(in).subspan(pos, len), got);
        pos += len;
      }
      // The carried position rounds differently from one long block only in
      // the last bits of the fraction.
      ASSERT_EQ(got.size(), expected.size()) << rate;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << rate << " " << i;
    }
  }
}
