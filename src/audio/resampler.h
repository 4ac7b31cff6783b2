// Resampler: brings one device stream from its own rate to MIX_RATE (16000 Hz) mono.
//
// Above 16000 Hz the input is first low-pass filtered (31 taps, cut-off 7200 Hz); then output
// samples are linearly interpolated every `ratio` input samples along one continuous timeline,
// carried from block to block. At exactly 16000 Hz blocks pass through unchanged; below it they
// are only interpolated.
//
// Every output sample has the bits of the plain computation: each filtered sample is the sum
// of its 31 products in order of k starting from -0.0, and the interpolation takes two
// products and their sum. Only the filtered samples the interpolation reads are computed (at
// an integer ratio, every ratio-th one), many at a time in vector registers.
//
// Used only on its stream's callback thread; not thread-safe. Its memory does not grow with
// the length of the recording: the scratch buffers are reused from block to block.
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
  // Fills x_ with `last_` (when present) followed by the block filtered against the carried
  // history, and moves the history on. Returns true when only every stride_-th filtered sample
  // (those at x_ positions pos_, pos_ + stride_, ...) and the final one were computed; the
  // others are then left unset.
  bool filter(std::span<const float> in);
  // Filtered sample `i` of the current block (buf_ holds history and block), computed alone.
  float filtered_at(size_t i) const;

  std::vector<float> taps_;     // the anti-alias filter; empty at and below 16000 Hz
  std::vector<float> history_;  // the last taps_.size() - 1 input samples of earlier blocks
  std::optional<float> last_;   // the last filtered sample of the previous block
  double ratio_;                // input rate / 16000
  double pos_ = 0.0;

  // Derived from the above once; the scratch buffers carry nothing from block to block.
  std::vector<float> reversed_;  // taps_ in the order each sum takes them: taps_[L - 1 - k]
  size_t stride_ = 0;            // ratio_ when it is a small whole number, else 0
  std::vector<float> buf_;       // history_ followed by the block
  std::vector<float> x_;         // last_ followed by the filtered block
  std::vector<float> phases_;    // buf_ split into stride_ interleaved phases
  std::vector<float> picked_;    // the filtered samples computed at the stride
  std::vector<size_t> offsets_;  // where each tap's inputs start, per kernel call
};

}  // namespace lumarelle
