// Resampler: brings one device stream from its own rate to MIX_RATE (16000 Hz) mono.
//
// Above 16000 Hz every input sample is first low-pass filtered (31 taps, cut-off 7200 Hz);
// then output samples are linearly interpolated every `ratio` input samples along one
// continuous timeline, carried from block to block. At exactly 16000 Hz blocks pass through
// unchanged; below it they are only interpolated.
//
// Used only on its stream's callback thread; not thread-safe. Its memory does not grow with
// the length of the recording.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/mix_rate.h"

namespace lumarelle {

class Resampler {
 public:
  // `rate` is the input rate in samples per second of one channel; 0 counts as 1.
  explicit Resampler(uint32_t rate);

  // Resamples `in` and appends the 16000 Hz samples to `out` (never clears it).
  void process(std::span<const float> in, std::vector<float>& out);

  const std::vector<float>& taps() const { return taps_; }
  const std::vector<float>& history() const { return history_; }
  double ratio() const { return ratio_; }
  // Read position of the next output sample, in input samples counted from the last
  // filtered sample of the previous block.
  double pos() const { return pos_; }

 private:
  // Appends one filtered sample per input sample to `x`, against the carried history.
  void filter(std::span<const float> in, std::vector<float>& x);

  std::vector<float> taps_;     // the anti-alias filter; empty at and below 16000 Hz
  std::vector<float> history_;  // the last taps_.size() - 1 input samples of earlier blocks
  std::optional<float> last_;   // the last filtered sample of the previous block
  double ratio_;                // input rate / 16000
  double pos_ = 0.0;
};

}  // namespace lumarelle
