#include "audio/convert.h"

#include <algorithm>
#include <cmath>

namespace lumarelle::audio {
namespace {

// 2*pi and pi as single-precision literals; the taps depend on these exact values.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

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
  if (channels <= 1) return std::vector<float>(interleaved.begin(), interleaved.end());
  const size_t frames = interleaved.size() / channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (size_t c = 0; c < channels; ++c)
      sum += interleaved[f * channels + c];
    mono[f] = sum / divisor;
  }
  return mono;
}

int16_t f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  const float rounded = std::round(scaled);  // halves away from zero
  return static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

}  // namespace lumarelle::audio
