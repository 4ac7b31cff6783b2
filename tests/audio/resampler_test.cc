#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "audio/convert.h"
#include "audio/each_vector_copy.h"
#include "audio/vector_copy.h"

namespace lumarelle {
namespace {

// Feeds `blocks` blocks of `block` samples of `signal(global index)` and returns the number
// of samples each block produced, with all output in `out`.
template <class Signal>
std::vector<size_t> feed(Resampler& r, size_t block, size_t blocks, Signal signal,
                         std::vector<float>& out) {
  std::vector<size_t> counts;
  std::vector<float> in(block);
  size_t n = 0;
  for (size_t b = 0; b < blocks; ++b) {
    for (auto& s : in)
      s = signal(n++);
    const size_t before = out.size();
    r.process(in, out);
    counts.push_back(out.size() - before);
  }
  return counts;
}

float zero(size_t) {
  return 0.0f;
}

// The resampling steps written out plainly, one filtered sample at a time with the tap sum
// innermost: the bits every build must reproduce.
std::vector<float> reference_resample(uint32_t rate,
                                      const std::vector<std::vector<float>>& blocks) {
  const std::vector<float> taps = rate > 16000
                                      ? audio::lowpass_taps(31, 7200.0f / static_cast<float>(rate))
                                      : std::vector<float>{};
  std::vector<float> history(taps.empty() ? 0 : 30, 0.0f);
  std::vector<float> last;
  const double ratio = static_cast<double>(rate == 0 ? 1 : rate) / 16000.0;
  double pos = 0.0;
  std::vector<float> out;
  for (const auto& in : blocks) {
    if (in.empty()) continue;
    std::vector<float> x = last;
    if (taps.empty()) {
      x.insert(x.end(), in.begin(), in.end());
    } else {
      std::vector<float> buf = history;
      buf.insert(buf.end(), in.begin(), in.end());
      for (size_t i = 0; i < in.size(); ++i) {
        float acc = -0.0f;
        for (size_t k = 0; k < 31; ++k)
          acc += buf[i + k] * taps[30 - k];
        x.push_back(acc);
      }
      history.assign(buf.end() - 30, buf.end());
    }
    const double e = static_cast<double>(x.size() - 1);
    while (pos < e) {
      const size_t i = static_cast<size_t>(std::floor(pos));
      const float t = static_cast<float>(pos - static_cast<double>(i));
      const float a = (1.0f - t) * x[i];
      const float b = t * x[i + 1];
      out.push_back(a + b);
      pos += ratio;
    }
    pos -= e;
    last = {x.back()};
  }
  return out;
}

// The bit-exact checks run over each compiled copy of the vector loops.
class ResamplerEachCopy : public testing::EachVectorCopy {};
INSTANTIATE_TEST_SUITE_P(VectorCopies, ResamplerEachCopy, testing::kEachVectorCopy,
                         testing::vector_copy_name);

TEST(VectorCopy, AVX2RunsWhereTheProcessorHasIt) {
  EXPECT_EQ(audio::vector_copy(), audio::vector_copy_supported(audio::VectorCopy::avx2)
                                      ? audio::VectorCopy::avx2
                                      : audio::VectorCopy::baseline);
}

TEST_P(ResamplerEachCopy, MatchesThePlainStepsBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::uniform_int_distribution<size_t> length(0, 1200);
  for (uint32_t rate : {8000u, 16001u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    std::vector<std::vector<float>> blocks(60);
    for (auto& block : blocks) {
      block.resize(length(rng));
      for (auto& s : block)
        s = sample(rng);
    }
    Resampler r(rate);
    std::vector<float> out;
    for (const auto& block : blocks)
      r.process(block, out);
    const auto expected = reference_resample(rate, blocks);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(expected[k])) << k;
    }
  }
}

// Special values a device or an earlier stage may hand over: signed zeros, NaN, infinities,
// denormals, values at and beside the clipping limits, and huge finite values whose sums
// overflow. Outputs must have the plain computation's bits; a NaN output must be a NaN there
// too (which NaN the hardware returns depends on operand order, which C++ leaves open).
float special_value(std::mt19937& rng) {
  const float max = std::numeric_limits<float>::max();
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float values[] = {0.0f,
                          -0.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          denorm,
                          -denorm,
                          std::numeric_limits<float>::min() / 3.0f,
                          -std::numeric_limits<float>::min(),
                          1.0f,
                          -1.0f,
                          std::nextafter(1.0f, 2.0f),
                          std::nextafter(-1.0f, -2.0f),
                          std::nextafter(1.0f, 0.0f),
                          0.5f / 32767.0f,
                          max,
                          -max,
                          1e36f,
                          -3e37f};
  std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
  return values[pick(rng)];
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    if (std::isnan(expected[k])) {
      ASSERT_TRUE(std::isnan(got[k])) << k;
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(expected[k])) << k;
    }
  }
}

TEST_P(ResamplerEachCopy, SpecialValuesMatchThePlainSteps) {
  // Blocks mix stretches of special values (sparse or dense), of signed zeros alone (where
  // the sign of an output depends on its neighbour), and of ordinary samples.
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> length(0, 1200);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::bernoulli_distribution coin(0.5);
  for (uint32_t rate : {8000u, 16001u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    for (int round = 0; round < 8; ++round) {
      std::vector<std::vector<float>> blocks(40);
      for (auto& block : blocks) {
        block.resize(length(rng));
        const int k = kind(rng);
        for (auto& s : block) {
          switch (k) {
            case 0:
              s = coin(rng) ? -0.0f : 0.0f;
              break;
            case 1:
              s = coin(rng) && coin(rng) && coin(rng) ? special_value(rng) : sample(rng);
              break;
            case 2:
              s = special_value(rng);
              break;
            default:
              s = coin(rng) ? -0.0f : sample(rng) * 1e-38f;  // zeros among denormal products
          }
        }
      }
      Resampler r(rate);
      std::vector<float> out;
      for (const auto& block : blocks)
        r.process(block, out);
      expect_same_bits(out, reference_resample(rate, blocks));
    }
  }
}

TEST_P(ResamplerEachCopy, NegativeZeroTakesItsSignFromTheNextFilteredSample) {
  // Filtered sample 30 of the second block is built to be -0 (every product a negative zero)
  // and is read with t = 0 at these rates; the output's sign then depends on the filtered
  // sample after it, which is a nonzero value of either sign.
  for (uint32_t rate : {32000u, 48000u, 96000u}) {
    for (float scale : {1.0f, -1.0f}) {
      SCOPED_TRACE(rate);
      SCOPED_TRACE(scale);
      const auto taps = Resampler(rate).taps();
      std::vector<std::vector<float>> blocks = {std::vector<float>(480, 0.0f),
                                                std::vector<float>(480, 0.0f)};
      auto& block = blocks[1];
      for (size_t k = 0; k < 30; ++k)
        block[k] = std::copysign(0.0f, -taps[30 - k]);
      // Times taps[0] (a zero) it stays a negative zero; times taps[1] it makes the next
      // filtered sample nonzero.
      block[30] = std::copysign(scale, -taps[0]);
      Resampler r(rate);
      std::vector<float> out;
      for (const auto& b : blocks)
        r.process(b, out);
      expect_same_bits(out, reference_resample(rate, blocks));
    }
  }
}

TEST(Resampler, SetupByRate) {
  struct Case {
    uint32_t rate;
    size_t taps;
    double ratio;
  };
  const Case cases[] = {
      {0, 0, 1.0 / 16000.0},        {8000, 0, 0.5},       {16000, 0, 1.0},
      {16001, 31, 16001 / 16000.0}, {44100, 31, 2.75625}, {48000, 31, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Resampler r(c.rate);
    EXPECT_EQ(r.taps().size(), c.taps);
    EXPECT_EQ(r.history(), std::vector<float>(c.taps == 0 ? 0 : 30, 0.0f));
    EXPECT_EQ(r.ratio(), c.ratio);
    EXPECT_EQ(r.pos(), 0.0);
  }
  EXPECT_EQ(Resampler(16001).taps(), audio::lowpass_taps(31, 7200.0f / 16001.0f));
}

TEST(Resampler, SampleCountsPerBlock) {
  struct Case {
    uint32_t rate;
    size_t block;
    size_t first;      // produced by the first block
    size_t later_min;  // produced by every later block, at least
    size_t later_max;  // and at most
    double pos_after;  // position after the last block (negative: not checked)
    double pos_tolerance;
  };
  // Positions land on block ends in exact arithmetic for 16001 Hz, so rounding decides
  // whether that sample falls into this block or the next.
  const Case cases[] = {
      {16000, 100, 100, 100, 100, 0.0, 0.0},  {48000, 480, 160, 160, 160, 1.0, 0.0},
      {44100, 441, 160, 160, 160, 1.0, 1e-9}, {44100, 448, 163, 162, 163, -1, 0},
      {8000, 80, 158, 160, 160, 0.0, 0.0},    {16001, 16001, 16000, 15999, 16001, 1.0, 1e-3},
      {16001, 160, 159, 159, 160, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.block);
    Resampler r(c.rate);
    std::vector<float> out;
    const auto counts = feed(r, c.block, 50, zero, out);
    EXPECT_EQ(counts[0], c.first);
    for (size_t b = 1; b < counts.size(); ++b) {
      EXPECT_GE(counts[b], c.later_min) << b;
      EXPECT_LE(counts[b], c.later_max) << b;
    }
    if (c.pos_after >= 0) {
      EXPECT_NEAR(r.pos(), c.pos_after, c.pos_tolerance);
    }
  }
}

TEST(Resampler, LongRunRateIsExact) {
  // 16000 output samples per second of input, whatever the block size.
  struct Case {
    uint32_t rate;
    size_t block;
  };
  for (const Case& c : {Case{44100, 448}, Case{44100, 1000}, Case{48000, 333}, Case{8000, 77},
                        Case{16001, 512}, Case{22050, 256}}) {
    SCOPED_TRACE(c.rate);
    Resampler r(c.rate);
    std::vector<float> out;
    const size_t seconds = 5;
    const size_t blocks = c.rate * seconds / c.block;
    feed(r, c.block, blocks, zero, out);
    const double expected = static_cast<double>(blocks * c.block) * 16000.0 / c.rate;
    // The last input sample's neighbourhood is produced with the next block.
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 16000.0 / c.rate + 1.0);
  }
}

TEST(Resampler, SixteenKilohertzPassesThrough) {
  Resampler r(16000);
  std::vector<float> out = {9.0f};  // process appends, never clears
  const std::vector<float> a = {0.1f, -0.2f, 0.3f};
  const std::vector<float> b = {std::nanf(""), 2.0f};
  r.process(a, out);
  r.process(b, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], 9.0f);
  EXPECT_EQ(out[1], 0.1f);
  EXPECT_EQ(out[3], 0.3f);
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[5], 2.0f);
  EXPECT_EQ(r.pos(), 0.0);
}

TEST(Resampler, EmptyBlockChangesNothing) {
  Resampler r(44100);
  std::vector<float> out;
  feed(
      r, 441, 3, [](size_t n) { return static_cast<float>(n % 7) * 0.1f; }, out);
  const double pos = r.pos();
  const auto history = r.history();
  r.process({}, out);
  EXPECT_EQ(r.pos(), pos);
  EXPECT_EQ(r.history(), history);
  EXPECT_EQ(out.size(), 3u * 160u);
}

TEST(Resampler, UpsamplingInterpolatesAlongOneTimeline) {
  // A ramp whose value is its own input index: at 8000 Hz output k lies at input 0.5 * k,
  // across block boundaries, exactly.
  Resampler r(8000);
  std::vector<float> out;
  feed(
      r, 80, 10, [](size_t n) { return static_cast<float>(n); }, out);
  ASSERT_EQ(out.size(), 158u + 9 * 160u);
  for (size_t k = 0; k < out.size(); ++k)
    ASSERT_EQ(out[k], 0.5f * static_cast<float>(k)) << k;
}

TEST(Resampler, ZeroRateBehavesAsOneHertz) {
  Resampler r(0);
  std::vector<float> out;
  const std::vector<float> first = {0.0f};
  r.process(first, out);
  EXPECT_TRUE(out.empty());  // one sample: nothing to interpolate towards yet
  const std::vector<float> second = {1.0f};
  r.process(second, out);
  // 16000 samples between the two inputs, rising from 0 towards 1.
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_LE(out.back(), 1.0f);
}

TEST_P(ResamplerEachCopy, StartupTransientIsTheImpulseResponse) {
  // An impulse against the zero history: the filtered stream is the taps themselves, and at
  // 48000 Hz every third filtered sample is output.
  Resampler r(48000);
  std::vector<float> in(480, 0.0f);
  in[0] = 1.0f;
  std::vector<float> out;
  r.process(in, out);
  ASSERT_EQ(out.size(), 160u);
  for (size_t k = 0; k <= 10; ++k)
    EXPECT_EQ(out[k], r.taps()[3 * k]) << k;
  for (size_t k = 11; k < out.size(); ++k)
    EXPECT_EQ(out[k], 0.0f) << k;
}

TEST_P(ResamplerEachCopy, BlockSplitDoesNotChangeTheOutput) {
  // With a ratio that binary floating point holds exactly, the carried history, last sample
  // and position make any split of the stream give the same bits.
  for (uint32_t rate : {8000u, 32000u, 48000u}) {
    SCOPED_TRACE(rate);
    auto signal = [](size_t n) { return std::sin(static_cast<float>(n) * 0.37f) * 0.8f; };
    std::vector<float> whole;
    {
      Resampler r(rate);
      feed(r, 4800, 1, signal, whole);
    }
    std::vector<float> split;
    {
      Resampler r(rate);
      std::vector<float> in;
      size_t n = 0;
      for (size_t len : {1, 2, 3, 30, 31, 7, 480, 1000, 3246}) {
        in.resize(len);
        for (auto& s : in)
          s = signal(n++);
        r.process(in, split);
      }
      ASSERT_EQ(n, 4800u);
    }
    EXPECT_EQ(split, whole);
  }
}

TEST(Resampler, ConstantSettlesToUnityGain) {
  for (uint32_t rate : {16001u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    Resampler r(rate);
    std::vector<float> out;
    feed(
        r, 480, 20, [](size_t) { return 0.5f; }, out);
    // After the 30-sample history has filled (at most 30 input samples in).
    const size_t settled = static_cast<size_t>(std::ceil(31.0 / r.ratio())) + 1;
    for (size_t k = settled; k < out.size(); ++k)
      ASSERT_NEAR(out[k], 0.5f, 1e-6) << k;
  }
}

TEST(Resampler, DownsampledRampIsDelayedByHalfTheFilter) {
  // The symmetric 31-tap filter delays by 15 input samples and keeps a ramp linear, so output
  // k of a 48000 Hz ramp sits at input position 3k - 15.
  Resampler r(48000);
  std::vector<float> out;
  feed(
      r, 480, 10, [](size_t n) { return static_cast<float>(n) / 4800.0f; }, out);
  ASSERT_EQ(out.size(), 1600u);
  for (size_t k = 20; k < out.size(); ++k) {
    ASSERT_NEAR(out[k], (3.0f * static_cast<float>(k) - 15.0f) / 4800.0f, 1e-5) << k;
  }
}

}  // namespace
}  // namespace lumarelle
