// The tone analysis the sound-server tests rely on: it must find each fault a capture path can
// make in a steady tone, and none in a clean one.
#include "capture/tone_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "audio/resampler.h"

namespace lumarelle::testing {
namespace {

constexpr double kSystemHz = 437.0;
constexpr double kMicrophoneHz = 661.0;

std::vector<float> tone(double frequency, size_t n, double amplitude = 0.5, double rate = 16000.0,
                        size_t from = 0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                     static_cast<double>(from + i) / rate));
  }
  return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ToneAnalysis, CleanTonesAreContinuous) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    double frequency;
    double onset;
    double largest_phase_step;  // at most
  };
  std::vector<float> mix = tone(kSystemHz, 16000);
  const auto other = tone(kMicrophoneHz, 16000, 0.4);
  for (size_t i = 0; i < mix.size(); ++i)
    mix[i] += other[i];
  // Through the resampler, whose filter starts against silence.
  std::vector<float> resampled;
  Resampler resampler(48000);
  const auto at_48k = tone(kSystemHz, 48000, 0.5, 48000.0);
  for (size_t at = 0; at < at_48k.size(); at += 480)
    resampler.process(std::span(at_48k).subspan(at, 480), resampled);
  const Case cases[] = {
      {"alone", tone(kSystemHz, 16000), kSystemHz, 0.0, 0.01},
      {"after_silence", concat(std::vector<float>(3000, 0.0f), tone(kSystemHz, 13000)), kSystemHz,
       3000.0, 0.01},
      {"resampled_from_48000", resampled, kSystemHz, 0.0, 0.01},
      // The other tone leaks in at about 3 % of its level and makes the phase wobble.
      {"beside_another_tone", mix, kSystemHz, 0.0, kPhaseTolerance},
      {"the_other_tone_beside_it", mix, kMicrophoneHz, 0.0, kPhaseTolerance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToneTrace trace = trace_tone(c.audio, c.frequency);
    EXPECT_TRUE(trace.continuous_to_the_end()) << trace.describe();
    EXPECT_NEAR(trace.onset, c.onset, 8.0);
    EXPECT_LT(trace.largest_phase_step, c.largest_phase_step) << trace.describe();
  }
  EXPECT_NEAR(trace_tone(mix, kSystemHz).steady_level, 0.5, 0.01);
  EXPECT_NEAR(trace_tone(mix, kMicrophoneHz).steady_level, 0.4, 0.01);
  EXPECT_LT(tone_level(tone(kSystemHz, 16000), kMicrophoneHz), 0.015);
  EXPECT_LT(tone_level(tone(kMicrophoneHz, 16000), kSystemHz), 0.015);
}

TEST(ToneAnalysis, FindsDropsRepeatsAndSilences) {
  // Faults at sample 8000 of a 437 Hz tone (each a whole number of 16000 Hz samples).
  struct Case {
    const char* name;
    long shift;      // samples dropped (positive) or repeated (negative) there
    size_t silence;  // samples of silence inserted there
  };
  const Case cases[] = {
      {"one_sample_dropped", 1, 0},        {"a_10_ms_block_dropped", 160, 0},
      {"a_50_ms_block_dropped", 800, 0},   {"a_150_ms_round_dropped", 2400, 0},
      {"a_10_ms_block_repeated", -160, 0}, {"5_ms_of_silence", 0, 80},
      {"2_ms_of_silence", 0, 32},          {"a_second_of_silence", 0, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> audio = tone(kSystemHz, 8000);
    audio.resize(audio.size() + c.silence, 0.0f);
    audio = concat(audio, tone(kSystemHz, 8000, 0.5, 16000.0, static_cast<size_t>(8000 + c.shift)));
    const ToneTrace trace = trace_tone(audio, kSystemHz);
    EXPECT_FALSE(trace.continuous_to_the_end()) << trace.describe();
  }
}

TEST(ToneAnalysis, FindsWhereABurstEnds) {
  for (size_t end : {9600u, 9611u, 9650u}) {
    SCOPED_TRACE(end);
    const auto audio = concat(concat(std::vector<float>(1234, 0.0f), tone(kSystemHz, end - 1234)),
                              std::vector<float>(3000, 0.0f));
    const ToneTrace trace = trace_tone(audio, kSystemHz);
    ASSERT_TRUE(trace.first.has_value());
    EXPECT_FALSE(trace.reaches_end);
    EXPECT_TRUE(trace.dropouts.empty() && trace.phase_jumps.empty()) << trace.describe();
    EXPECT_NEAR(trace.onset, 1234.0, 8.0);
    EXPECT_NEAR(trace.end, static_cast<double>(end), 8.0);
  }
}

}  // namespace
}  // namespace lumarelle::testing
