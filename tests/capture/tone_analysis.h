// Tone analysis of 16000 Hz audio for the capture tests: where a steady sine of a known
// frequency is present, and whether it runs on without a break.
//
// The audio is cut into windows of kToneWindow samples (10 ms) that overlap by half. Each
// window is weighted with a Hann window and demodulated at the tone's frequency: the result's
// magnitude is the tone's amplitude in that window and its angle the tone's phase, measured
// against one reference sine that starts at sample 0 of the audio, so a continuous tone has
// the same phase in every window. Samples dropped or repeated anywhere shift the phase of
// everything after them by 2 pi f d / 16000; inserted silence lowers the level and shifts the
// phase as well. Another tone at least 220 Hz away registers at under 3 % of its level (the
// Hann window's response), the tone's own mirror image at -f far less.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumarelle::testing {

inline constexpr double kToneRate = 16000.0;
inline constexpr size_t kToneWindow = 160;
inline constexpr size_t kToneHop = kToneWindow / 2;
// Largest phase change of a continuous tone between windows 15 ms apart, in radians. A clean
// capture changes it by far less (rounding and the other tone); a drop of d samples between
// them changes it by 2 pi f d / 16000 modulo 2 pi.
inline constexpr double kPhaseTolerance = 0.1;

struct ToneWindow {
  double level = 0.0;  // amplitude of the tone (a full-scale sine has 1)
  double phase = 0.0;  // radians, in (-pi, pi]
};

// The tone at `frequency` in each whole window of `samples`: window k covers samples
// k * kToneHop to k * kToneHop + kToneWindow - 1.
std::vector<ToneWindow> demodulate(std::span<const float> samples, double frequency);

// The median window level of the tone at `frequency`: the tone's amplitude when it fills most
// of the audio, about 0 when it is absent.
double tone_level(std::span<const float> samples, double frequency);

// The course of one tone through the audio.
struct ToneTrace {
  std::vector<ToneWindow> windows;
  // The median level of the windows that hold the tone (those at least half as loud as the
  // loudest one); a window holds the tone while its level is at least half of this.
  double steady_level = 0.0;
  std::optional<size_t> first;  // the first window that holds the tone
  std::optional<size_t> last;   // the last one
  // Windows between `first` and `last` that do not hold the tone: silence or a dropout.
  std::vector<size_t> dropouts;
  // Windows whose phase differs by more than kPhaseTolerance from that of the window 15 ms
  // earlier (the last one before it that does not overlap it), among the windows that lie
  // wholly inside the tone (from the second window after the onset to the second before its
  // end).
  std::vector<size_t> phase_jumps;
  double largest_phase_step = 0.0;   // the largest such difference seen, jump or not
  size_t largest_phase_step_at = 0;  // and its window
  // Where the tone begins and ends, in samples: the points where the level crosses half the
  // steady level (interpolated between windows). The onset is 0 when the first window holds
  // the tone; `end` is the audio's size when the last window holds it.
  double onset = 0.0;
  double end = 0.0;
  bool reaches_end = false;  // the last window holds the tone

  // The tone is present and runs from its onset to the end of the audio without a dropout
  // or a phase jump.
  bool continuous_to_the_end() const;
  // For failure messages: the figures above.
  std::string describe() const;
};

ToneTrace trace_tone(std::span<const float> samples, double frequency);

}  // namespace lumarelle::testing
