// Sample-level conversions of the signal path. All audio here is single-precision float,
// nominally in [-1, 1]; every operation is exact IEEE arithmetic in a fixed order, so the
// same input gives the same bits on every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumarelle::audio {

// `n` windowed-sinc (Hann) low-pass taps with cut-off `cutoff` in cycles per input sample,
// normalised so that they add up to 1 (unity gain at 0 Hz).
std::vector<float> lowpass_taps(size_t n, float cutoff);

// One mono sample per complete frame of `channels` interleaved samples: the average of the
// frame (its samples summed in order from -0.0, then divided by the channel count). A trailing
// incomplete frame is dropped; 0 or 1 channels give a copy of the input.
std::vector<float> downmix(std::span<const float> interleaved, size_t channels);
// The same into `mono`, whose contents are replaced and whose storage is reused.
void downmix(std::span<const float> interleaved, size_t channels, std::vector<float>& mono);

// A mixed sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767, rounded halves away from
// zero. NaN gives 0; -1.0 gives -32767.
inline int16_t f32_to_i16(float x) {
  if (x != x) return 0;  // NaN
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  const float scaled = clamped * 32767.0f;
  // Round halves away from zero without a library call: truncate, then step away from zero
  // when the dropped fraction is at least one half. Below 2^15 in magnitude the fraction
  // scaled - truncated is exact, so this is round() bit for bit.
  const int32_t truncated = static_cast<int32_t>(scaled);
  const float fraction = scaled - static_cast<float>(truncated);
  const int32_t rounded = truncated + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
  return static_cast<int16_t>(rounded);
}

}  // namespace lumarelle::audio
