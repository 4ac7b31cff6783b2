#include "audio/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/vector_copy.h"

namespace lumarelle::audio {
namespace {

// 2*pi and pi as single-precision literals; the taps depend on these exact values.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

typedef float Floats8 __attribute__((vector_size(32)));
typedef int Ints8 __attribute__((vector_size(32)));

// Stereo frames, eight at a time: the left samples and the right samples gathered into one
// vector each, then (-0.0 + left) + right and the division by 2, lane by lane, exactly as the
// frame-by-frame sum does it. Inlined into each copy below, which compiles it for its target.
[[gnu::always_inline]] inline void downmix_stereo_loop(const float* in, size_t frames, float* out) {
  const Floats8 minus_zero = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  const Ints8 lefts = {0, 2, 4, 6, 8, 10, 12, 14};
  const Ints8 rights = {1, 3, 5, 7, 9, 11, 13, 15};
  size_t f = 0;
  for (; f + 8 <= frames; f += 8) {
    Floats8 a, b;
    std::memcpy(&a, in + 2 * f, sizeof a);
    std::memcpy(&b, in + 2 * f + 8, sizeof b);
    const Floats8 sum =
        (minus_zero + __builtin_shuffle(a, b, lefts)) + __builtin_shuffle(a, b, rights);
    const Floats8 mean = sum / 2.0f;
    std::memcpy(out + f, &mean, sizeof mean);
  }
  for (; f < frames; ++f) {
    float sum = -0.0f;
    sum += in[2 * f];
    sum += in[2 * f + 1];
    out[f] = sum / 2.0f;
  }
}

[[gnu::target("avx2")]] void downmix_stereo_avx2(const float* in, size_t frames, float* out) {
  downmix_stereo_loop(in, frames, out);
}

void downmix_stereo_baseline(const float* in, size_t frames, float* out) {
  downmix_stereo_loop(in, frames, out);
}

void downmix_stereo(const float* in, size_t frames, float* out) {
  if (vector_copy() == VectorCopy::avx2) {
    downmix_stereo_avx2(in, frames, out);
  } else {
    downmix_stereo_baseline(in, frames, out);
  }
}

}  // namespace

std::vector<float> lowpass_taps(size_t n, float cutoff) {
  std::vector<float> taps(n);
  const float m = static_cast<float>(n - 1);  // the window length M
  for (size_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    const float c = m * -0.5f + fi;
    const float s = c == 0.0f ? 2.0f * cutoff : std::sin((cutoff * kTwoPi) * c) / (c * kPi);
    const float w = 0.5f - std::cos((fi * kTwoPi) / m) * 0.5f;
    taps[i] = w * s;
  }
  float sum = -0.0f;
  for (float t : taps)
    sum += t;
  for (float& t : taps)
    t /= sum;
  return taps;
}

std::vector<float> downmix(std::span<const float> interleaved, size_t channels) {
  std::vector<float> mono;
  downmix(interleaved, channels, mono);
  return mono;
}

void downmix(std::span<const float> interleaved, size_t channels, std::vector<float>& mono) {
  if (channels <= 1) {
    mono.assign(interleaved.begin(), interleaved.end());
    return;
  }
  const size_t frames = interleaved.size() / channels;
  mono.resize(frames);
  if (channels == 2) {
    downmix_stereo(interleaved.data(), frames, mono.data());
    return;
  }
  const float divisor = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (size_t c = 0; c < channels; ++c)
      sum += interleaved[f * channels + c];
    mono[f] = sum / divisor;
  }
}

}  // namespace lumarelle::audio
