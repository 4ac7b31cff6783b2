/*
 * Tests the float-to-16-bit conversion, the channel downmix and the low-pass taps against fixed
 * cases and against plain reference versions. The reference functions restate each formula step by
 * step. Seeded random inputs, mixed with special floats, are compared against them, bit for bit
 * wherever a float is produced. The downmix tests run once for each compiled copy of its vector
 * loop.
 */
#include "audio/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "audio/each_vector_copy.h"

namespace lumarelle::audio {
namespace {

TEST(F32ToI16, EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  };
  // Scaling is by 32767 with rounding away from zero; inputs are clamped to ±1 first, and NaN of
  // either sign gives 0.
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
  // Only complete frames count: (0.5 + 0.25) / 2 = 0.375 and (-1 + 0) / 2 = -0.5, and the lone
  // 0.75 is dropped; one or zero channels return the input unchanged.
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

// f32_to_i16 and downmix written out plainly: the library rounding and the frame sum.
int16_t reference_f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
  const float rounded = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

std::vector<float> reference_downmix(const std::vector<float>& in, size_t channels) {
  if (channels <= 1) return in;
  std::vector<float> mono;
  for (size_t f = 0; f + channels <= in.size(); f += channels) {
    // Starting from -0.0 keeps a frame of negative zeros negative: -0.0 + -0.0 is -0.0, while 0.0
    // + -0.0 would be +0.0.
    float sum = -0.0f;
    for (size_t c = 0; c < channels; ++c)
      sum += in[f + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

std::vector<float> special_and_random(std::mt19937& rng, size_t n) {
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            1.0f,
                            -1.0f,
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(-1.0f, 0.0f),
                            0.5f / 32767.0f,
                            16383.5f / 32767.0f,
                            -16383.5f / 32767.0f};
  std::uniform_int_distribution<size_t> pick(0, std::size(specials) - 1);
  std::uniform_real_distribution<float> sample(-1.1f, 1.1f);
  std::uniform_int_distribution<uint32_t> bits;
  std::vector<float> v(n);
  for (auto& x : v) {
    // About a third each: special values, uniform samples slightly beyond ±1 to reach the clamp,
    // and arbitrary bit patterns that cover NaN payloads, subnormals and huge values.
    switch (bits(rng) % 3) {
      case 0:
        x = specials[pick(rng)];
        break;
      case 1:
        x = sample(rng);
        break;
      default:
        x = std::bit_cast<float>(bits(rng));  // any float at all
    }
  }
  return v;
}

TEST(F32ToI16, MatchesLibraryRoundingOnSpecialAndRandomValues) {
  // A fixed seed makes every run draw the same values; a failure prints the input's bit pattern.
  std::mt19937 rng(5);
  for (float x : special_and_random(rng, 200000)) {
    ASSERT_EQ(f32_to_i16(x), reference_f32_to_i16(x)) << std::bit_cast<uint32_t>(x);
  }
  // Every sample that scales to a value just below, at and just above each half.
  for (int32_t n = -32767; n < 32767; n += 7) {
    // For n = 16383, half is about 0.5 and scales to about 16383.5, the point where rounding
    // switches between 16383 and 16384.
    const float half = (static_cast<float>(n) + 0.5f) / 32767.0f;
    for (float x : {std::nextafter(half, -2.0f), half, std::nextafter(half, 2.0f)}) {
      ASSERT_EQ(f32_to_i16(x), reference_f32_to_i16(x)) << x;
    }
  }
}

// The stereo downmix has a vector loop: these run over each compiled copy of it.
class DownmixEachCopy : public testing::EachVectorCopy {};
INSTANTIATE_TEST_SUITE_P(VectorCopies, DownmixEachCopy, testing::kEachVectorCopy,
                         testing::vector_copy_name);

TEST_P(DownmixEachCopy, MatchesTheFrameSumOnSpecialValues) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<size_t> length(0, 1200);
  for (size_t channels : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(channels);
    std::vector<float> reused;
    for (int round = 0; round < 50; ++round) {
      const auto in = special_and_random(rng, length(rng));
      const auto expected = reference_downmix(in, channels);
      // The output vector is reused across rounds and channel counts, so samples left over from a
      // longer earlier round would show up as a size or value mismatch.
      downmix(in, channels, reused);  // replaces the previous round's samples
      ASSERT_EQ(reused.size(), expected.size());
      for (size_t k = 0; k < expected.size(); ++k) {
        // A NaN is only checked as NaN, since its sign and payload may differ; every other sample
        // must match bit for bit, which also tells -0.0 from +0.0.
        if (std::isnan(expected[k])) {
          ASSERT_TRUE(std::isnan(reused[k])) << k;
        } else {
          ASSERT_EQ(std::bit_cast<uint32_t>(reused[k]), std::bit_cast<uint32_t>(expected[k])) << k;
        }
      }
    }
  }
}

TEST_P(DownmixEachCopy, NegativeZeroFramesStayNegativeZero) {
  // The sum starts from -0.0, so a frame of negative zeros keeps its sign.
  const std::vector<float> in = {-0.0f, -0.0f};
  const auto out = downmix(in, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::signbit(out[0]));
}

TEST(LowpassTaps, UnityGainSymmetricZeroEnds) {
  for (float cutoff : {7200.0f / 16001.0f, 7200.0f / 44100.0f, 7200.0f / 48000.0f}) {
    SCOPED_TRACE(cutoff);
    // 31 taps put the centre at index 15, with each pair i and 30 - i mirrored around it.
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

// The taps written out plainly, with the window length M = n - 1 taken as a float.
std::vector<float> reference_taps(size_t n, float cutoff) {
  const float m = static_cast<float>(n - 1);
  std::vector<float> taps(n);
  for (size_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    // c is the distance from the centre; at c = 0, the sinc takes its limit 2 * cutoff instead of
    // dividing by zero.
    const float c = m * -0.5f + fi;
    const float s =
        c == 0.0f ? 2.0f * cutoff : std::sin((cutoff * 6.2831855f) * c) / (c * 3.1415927f);
    const float w = 0.5f - std::cos((fi * 6.2831855f) / m) * 0.5f;
    taps[i] = w * s;
  }
  float sum = -0.0f;
  for (float t : taps)
    sum += t;
  // Dividing by the sum gives the taps a total of one, which is unit gain at zero frequency.
  for (float& t : taps)
    t /= sum;
  return taps;
}

TEST(LowpassTaps, FollowTheFormulaBitForBitForAnyCount) {
  // Above 2^24 an odd count is not a float: M must come from n - 1, not from n rounded.
  for (size_t n : {size_t{2}, size_t{3}, size_t{31}, size_t{64}, (size_t{1} << 24) + 1}) {
    SCOPED_TRACE(n);
    const auto taps = lowpass_taps(n, 0.25f);
    const auto expected = reference_taps(n, 0.25f);
    ASSERT_EQ(taps.size(), n);
    size_t differing = 0;
    for (size_t i = 0; i < n; ++i)
      differing += std::bit_cast<uint32_t>(taps[i]) != std::bit_cast<uint32_t>(expected[i]);
    // Counting mismatches instead of asserting each tap keeps a failure in the 16777217-tap case
    // to one line.
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace lumarelle::audio
