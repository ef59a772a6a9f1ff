// Linear interpolation from the device's rate to 16 kHz, carrying the
// fractional position and the last sample across blocks.
#pragma once

#include <span>
#include <vector>

namespace court_audio {

class LinearResampler16k {
 public:
  // Rates below 8000 are taken as 8000.
  explicit LinearResampler16k(double input_rate);

  // Appends the 16 kHz samples of `input` to `output`.
  void process_into(std::span<const float> input, std::vector<float>& output);

  double step() const { return step_; }
  bool primed() const { return primed_; }

 private:
  double input_rate_;
  double step_;
  double position_ = 0.0;
  float last_sample_ = 0.0f;
  bool primed_ = false;
};

}  // namespace court_audio
