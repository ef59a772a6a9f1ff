/*
 * Emits one output sample per step along the input, and works however the stream is cut into
 * blocks. A block shorter than the remaining step may add nothing.
 */
#include "court_audio/resampler.h"

#include <cmath>
#include <cstddef>

namespace court_audio {

LinearResampler16k::LinearResampler16k(double input_rate)
    : input_rate_(input_rate < 8000.0 || !std::isfinite(input_rate) ? 8000.0 : input_rate),
      step_(input_rate_ / 16000.0) {}

void LinearResampler16k::process_into(std::span<const float> input, std::vector<float>& output) {
  const std::size_t n = input.size();
  if (n == 0) return;
  // Within half a hertz of 16 kHz, samples pass unchanged.
  if (std::fabs(input_rate_ - 16000.0) <= 0.5) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  if (!primed_) {
    last_sample_ = input[0];
    primed_ = true;
    position_ = 0.0;
  } else if (position_ > static_cast<double>(n)) {
    position_ -= static_cast<double>(n);
    last_sample_ = input[n - 1];
    return;
  }
  // x(0) is the previous block's last sample, x(k) is input[k - 1].
  auto x = [&](std::size_t k) { return k == 0 ? last_sample_ : input[k - 1]; };
  // At 48000 Hz step_ is 3: a first block of 4 samples yields positions 0 and 3, then 6 - 4 = 2
  // carries over.
  while (position_ <= static_cast<double>(n)) {
    auto i = static_cast<std::size_t>(position_);
    auto frac = static_cast<float>(position_ - static_cast<double>(i));
    float a = x(i);
    // At position n, x(n + 1) would read past the block.
    float b = i < n ? x(i + 1) : a;
    output.push_back(a + (b - a) * frac);
    position_ += step_;
  }
  position_ -= static_cast<double>(n);
  last_sample_ = input[n - 1];
}

}  // namespace court_audio
