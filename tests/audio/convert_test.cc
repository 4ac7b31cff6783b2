#include "audio/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lumarelle::audio {
namespace {

TEST(F32ToI16, EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},  // symmetric: -32768 is never produced
      {2.0f, 32767},
      {-2.0f, -32767},
      {inf, 32767},
      {-inf, -32767},
      {0.5f, 16384},  // 16383.5 rounds away from zero
      {-0.5f, -16384},
      {0.25f, 8192},  // 8191.75
      {std::nextafter(1.0f, 0.0f), 32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(f32_to_i16(c.in), c.out);
  }
}

TEST(Downmix, AveragesCompleteFrames) {
  struct Case {
    const char* name;
    std::vector<float> in;
    size_t channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"stereo_drops_trailing_sample", {0.5f, 0.25f, -1.0f, 0.0f, 0.75f}, 2, {0.375f, -0.5f}},
      {"three_channels", {0.25f, 0.5f, 0.75f, 3.0f, 0.0f, 0.0f}, 3, {0.5f, 1.0f}},
      {"mono_copies", {0.1f, 0.2f, 0.3f}, 1, {0.1f, 0.2f, 0.3f}},
      {"zero_channels_copies", {0.1f, 0.2f}, 0, {0.1f, 0.2f}},
      {"shorter_than_one_frame", {0.1f}, 2, {}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(downmix(c.in, c.channels), c.out);
  }
}

TEST(Downmix, NegativeZeroFramesStayNegativeZero) {
  // The sum starts from -0.0, so a frame of negative zeros keeps its sign.
  const std::vector<float> in = {-0.0f, -0.0f};
  const auto out = downmix(in, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::signbit(out[0]));
}

TEST(LowpassTaps, UnityGainSymmetricZeroEnds) {
  for (float cutoff : {7200.0f / 16001.0f, 7200.0f / 44100.0f, 7200.0f / 48000.0f}) {
    SCOPED_TRACE(cutoff);
    const auto taps = lowpass_taps(31, cutoff);
    ASSERT_EQ(taps.size(), 31u);
    EXPECT_EQ(taps[0], 0.0f);  // the Hann window is zero at both ends
    EXPECT_EQ(taps[30], 0.0f);
    double sum = 0.0;
    for (float t : taps)
      sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (size_t i = 0; i < 15; ++i)
      EXPECT_NEAR(taps[i], taps[30 - i], 1e-6) << i;
    // The centre tap is the largest: a low-pass, not a band-pass.
    for (size_t i = 0; i < 31; ++i)
      EXPECT_LE(taps[i], taps[15]) << i;
  }
}

}  // namespace
}  // namespace lumarelle::audio
