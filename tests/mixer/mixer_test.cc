/*
 * Checks the mixer, which sums per-source sample queues into one clamped stream up to a target
 * position and labels each 1600-sample frame by which sources were loud. pull_until advances
 * produced() and pads short sources with silence, and labels land in the public labels string as
 * frames close. drain mixes out whatever is queued and closes a partly filled frame.
 * classify_frame is tested on its own: it returns the sources whose level is above half the
 * loudest.
 */
#include "mixer/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lumarelle {
namespace {

std::vector<float> constant(size_t n, float value) {
  return std::vector<float>(n, value);
}

// Distinct samples well inside [-1, 1], so that the clamp leaves them alone.
std::vector<float> small_ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(i) * 1e-5f;
  return v;
}

TEST(MixerPull, SumsSourcesAndPadsShortOnesWithSilence) {
  Mixer m(2);
  // Samples 0 to 399 sum to 0.375; beyond that source 0 has nothing left and counts as silence.
  m.push(0, constant(400, 0.25f));
  m.push(1, constant(1000, 0.125f));
  const auto mix = m.pull_until(1000);
  ASSERT_EQ(mix.size(), 1000u);
  EXPECT_EQ(mix[0], 0.375f);
  EXPECT_EQ(mix[399], 0.375f);
  EXPECT_EQ(mix[400], 0.125f);
  EXPECT_EQ(mix[999], 0.125f);
  EXPECT_EQ(m.produced(), 1000u);
  EXPECT_EQ(m.buffered(), 0u);
  // Nothing queued: the window is silence, and the position still advances.
  EXPECT_EQ(m.pull_until(1500), constant(500, 0.0f));
  EXPECT_EQ(m.produced(), 1500u);
}

TEST(MixerPull, TargetNotBeyondPositionGivesNothingButStillCapsBacklog) {
  Mixer m(2);
  // Two frames of silence close as "--" before any samples arrive.
  m.pull_until(3200);
  ASSERT_EQ(m.labels, "--");
  const auto samples = small_ramp(20000);
  m.push(0, samples);
  m.push(1, constant(100, 0.0f));
  // Targets at or behind the 3200 already produced return nothing but still trim source 0 to the
  // newest MAX_BACKLOG samples; 20000 less 16000 drops the first 4000, which the final pull
  // confirms.
  for (uint64_t target : {3200u, 100u, 0u}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(m.pull_until(target).empty());
    EXPECT_EQ(m.produced(), 3200u);
    EXPECT_EQ(m.labels, "--");
    EXPECT_EQ(m.queued(0), mixer::MAX_BACKLOG);  // the newest 16000 remain
    EXPECT_EQ(m.queued(1), 100u);
  }
  EXPECT_EQ(m.pull_until(3201)[0], samples[4000]);
}

TEST(MixerPull, BacklogCapDropsOldestAfterThePull) {
  Mixer m(1);
  const auto samples = small_ramp(20000);
  m.push(0, samples);
  // The cap applies after mixing: samples 0 to 999 are used first, then 19000 remain and the
  // oldest 3000 go.
  const auto mix = m.pull_until(1000);
  EXPECT_EQ(mix[999], samples[999]);
  EXPECT_EQ(m.queued(0), 16000u);  // 19000 left, the oldest 3000 dropped
  EXPECT_EQ(m.queued_samples(0), std::vector<float>(samples.begin() + 4000, samples.end()));
  EXPECT_EQ(m.pull_until(1001)[0], samples[4000]);
}

TEST(MixerPull, FramesCloseWhereverTheBoundaryFalls) {
  struct Case {
    const char* name;
    std::vector<uint64_t> pulls;  // successive pull sizes
    size_t labels;
    size_t frame_len;
  };
  // Labels count frames completed across pulls: 4801 closes three with one sample left open, and
  // 1599 leaves the frame open until one more sample arrives.
  const Case cases[] = {
      {"two_frames", {3200}, 2, 0},
      {"one_short", {1599}, 0, 1599},
      {"one_short_then_one", {1599, 1}, 1, 0},
      {"halves", {800, 800}, 1, 0},
      {"straddling", {1000, 1000, 1000, 200}, 2, 0},
      {"several_in_one_pull", {4801}, 3, 1},
      {"empty_pulls", {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer m(2);
    uint64_t target = 0;
    for (uint64_t n : c.pulls) {
      target += n;
      m.push(0, constant(n, 0.5f));
      m.pull_until(target);
    }
    EXPECT_EQ(m.labels, std::string(c.labels, 's'));
    EXPECT_EQ(m.frame_len(), c.frame_len);
  }
}

TEST(MixerLabels, ThresholdsAndMixtures) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> sources;  // each source's samples for one 1600 frame
    char label;
  };
  const float nan = std::nanf("");
  // A frame is silent ('-') when the loudest rms is below 0.01; otherwise a source is active when
  // its rms is strictly above half the loudest, giving 's' for source 0 alone, 'm' for source 1
  // alone, and 'b' for both or, as third_source_alone shows, another set.
  const Case cases[] = {
      {"both_silent", {constant(1600, 0.005f), constant(1600, -0.009f)}, '-'},
      {"loudest_just_below_silence", {constant(1600, 0.0099f), {}}, '-'},
      {"loudest_just_above_silence", {constant(1600, 0.0101f), {}}, 's'},
      {"system_only", {constant(1600, 0.2f), constant(1600, 0.09f)}, 's'},
      {"both", {constant(1600, 0.2f), constant(1600, 0.11f)}, 'b'},
      {"microphone_only", {{}, constant(1600, 0.05f)}, 'm'},
      {"exactly_half_is_not_active", {constant(1600, 0.5f), constant(1600, -0.25f)}, 's'},
      {"exactly_half_microphone", {constant(1600, 0.25f), constant(1600, 0.5f)}, 'm'},
      // 100 samples of 0.5 average to rms 0.125 over the whole frame: below half of 0.3.
      {"short_delivery_counts_as_silence", {constant(1600, 0.3f), constant(100, 0.5f)}, 's'},
      {"nan_source_is_skipped", {constant(1600, 0.2f), constant(1600, nan)}, 's'},
      {"third_source_alone", {{}, {}, constant(1600, 0.5f)}, 'b'},
      {"no_sources", {}, '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer m(c.sources.size());
    for (size_t s = 0; s < c.sources.size(); ++s)
      m.push(s, c.sources[s]);
    m.pull_until(mixer::FRAME_SAMPLES);
    EXPECT_EQ(m.labels, std::string(1, c.label));
  }
}

TEST(MixerLabels, EnergiesUseUnclampedSourceSamples) {
  Mixer m(2);
  m.push(0, constant(1600, 0.9f));
  m.push(1, constant(1600, -3.0f));  // far out of range: still counted at full level
  // The mix, -2.1, clamps to -1, while the levels 0.9 and 3.0 are compared unclamped.
  const auto mix = m.pull_until(1600);
  EXPECT_EQ(mix[0], -1.0f);
  EXPECT_EQ(m.labels, "m");  // 0.9 * 2 < 3.0
  m.push(0, constant(1600, 0.9f));
  m.push(1, constant(1600, 0.9f));
  // 0.9 + 0.9 = 1.8 clamps to 1; equal levels make both sources active.
  EXPECT_EQ(m.pull_until(3200)[0], 1.0f);
  EXPECT_EQ(m.labels, "mb");
}

TEST(MixerPull, NanStaysNanThroughTheClamp) {
  Mixer m(1);
  m.push(0, std::vector<float>{std::nanf(""), 2.0f, -2.0f});
  const auto mix = m.pull_until(3);
  EXPECT_TRUE(std::isnan(mix[0]));
  EXPECT_EQ(mix[1], 1.0f);
  EXPECT_EQ(mix[2], -1.0f);
}

TEST(MixerPush, IndexBeyondSourcesIsIgnored) {
  Mixer m(2);
  // Index 2 is out of range for two sources; a mixer with no sources still produces silence and a
  // silent label.
  m.push(2, constant(100, 0.5f));
  EXPECT_EQ(m.buffered(), 0u);
  Mixer none(0);
  none.push(0, constant(100, 0.5f));
  EXPECT_EQ(none.buffered(), 0u);
  EXPECT_TRUE(none.pull_until(1600).size() == 1600);
  EXPECT_EQ(none.labels, "-");
}

TEST(MixerDrain, MixesOutEverythingAndClosesPartialFrame) {
  Mixer m(2);
  m.push(0, constant(500, 0.5f));
  m.push(1, constant(2000, 0.5f));
  const auto mix = m.drain();
  ASSERT_EQ(mix.size(), 2000u);
  EXPECT_EQ(mix[499], 1.0f);
  EXPECT_EQ(mix[500], 0.5f);
  EXPECT_EQ(m.buffered(), 0u);
  EXPECT_EQ(m.produced(), 2000u);
  // Frame 0: rms 0.28 and 0.5, both active; frame 1 (400 samples): microphone only.
  EXPECT_EQ(m.labels, "bm");
  EXPECT_EQ(m.frame_len(), 0u);
}

TEST(MixerDrain, NothingQueuedAndNoOpenFrameAddsNothing) {
  Mixer m(2);
  EXPECT_TRUE(m.drain().empty());
  EXPECT_EQ(m.labels, "");
  // A pull that left a frame open: drain closes it even with empty queues.
  m.pull_until(100);
  EXPECT_TRUE(m.drain().empty());
  EXPECT_EQ(m.labels, "-");
}

TEST(ClassifyFrame, ActiveSourcesInIndexOrder) {
  struct Case {
    std::vector<double> rms;
    double peak;
    std::vector<size_t> active;
  };
  // An index is kept when its rms is above half of peak; NaN entries are skipped and an empty list
  // gives none.
  const Case cases[] = {
      {{0.2, 0.09}, 0.2, {0}},
      {{0.2, 0.11}, 0.2, {0, 1}},
      {{0.0, 0.3}, 0.3, {1}},
      {{0.1, 0.05}, 0.1, {0}},  // exactly half is not above it
      {{0.3, std::nan(""), 0.2}, 0.3, {0, 2}},
      {{}, 0.0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mixer::classify_frame(c.rms, c.peak), c.active);
}

}  // namespace
}  // namespace lumarelle
