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
// frame. A trailing incomplete frame is dropped; 0 or 1 channels give a copy of the input.
std::vector<float> downmix(std::span<const float> interleaved, size_t channels);

// A mixed sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767, rounded halves away from
// zero. NaN gives 0; -1.0 gives -32767.
int16_t f32_to_i16(float x);

}  // namespace lumarelle::audio
