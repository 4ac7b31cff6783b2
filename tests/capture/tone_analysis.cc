#include "capture/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>

namespace lumarelle::testing {
namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Phases are compared between windows this many hops apart.
constexpr size_t kJumpSpan = 3;

// Window k's centre, in samples.
double centre(size_t k) {
  return static_cast<double>(k * kToneHop) + kToneWindow / 2.0;
}

// The difference a - b folded into (-pi, pi].
double phase_difference(double a, double b) {
  return std::remainder(a - b, 2.0 * std::numbers::pi);
}

}  // namespace

std::vector<ToneWindow> demodulate(std::span<const float> samples, double frequency) {
  std::vector<double> hann(kToneWindow);
  double weight = 0.0;
  for (size_t n = 0; n < kToneWindow; ++n) {
    hann[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                   static_cast<double>(kToneWindow));
    weight += hann[n];
  }
  const double step = 2.0 * std::numbers::pi * frequency / kToneRate;
  std::vector<ToneWindow> windows;
  for (size_t start = 0; start + kToneWindow <= samples.size(); start += kToneHop) {
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < kToneWindow; ++n) {
      // The reference e^{-i step m} at the absolute sample index m, reduced to keep the
      // argument small.
      const double arg = std::fmod(step * static_cast<double>(start + n), 2.0 * std::numbers::pi);
      sum += hann[n] * static_cast<double>(samples[start + n]) * std::polar(1.0, -arg);
    }
    // A sine A sin(step m + p) gives sum = weight * A / 2 * e^{i (p - pi / 2)}.
    windows.push_back({2.0 * std::abs(sum) / weight, std::arg(sum)});
  }
  return windows;
}

double tone_level(std::span<const float> samples, double frequency) {
  std::vector<double> levels;
  for (const ToneWindow& w : demodulate(samples, frequency))
    levels.push_back(w.level);
  return median(std::move(levels));
}

ToneTrace trace_tone(std::span<const float> samples, double frequency) {
  ToneTrace trace;
  trace.windows = demodulate(samples, frequency);
  const auto& w = trace.windows;
  double loudest = 0.0;
  for (const ToneWindow& x : w)
    loudest = std::max(loudest, x.level);
  if (loudest <= 0.0) return trace;
  std::vector<double> loud;
  for (const ToneWindow& x : w) {
    if (x.level >= loudest / 2.0) loud.push_back(x.level);
  }
  trace.steady_level = median(std::move(loud));
  const double half = trace.steady_level / 2.0;
  auto holds = [&](size_t k) { return w[k].level >= half; };
  for (size_t k = 0; k < w.size(); ++k) {
    if (!holds(k)) continue;
    if (!trace.first) trace.first = k;
    trace.last = k;
  }
  if (!trace.first) return trace;
  const size_t first = *trace.first;
  const size_t last = *trace.last;
  for (size_t k = first; k <= last; ++k) {
    if (!holds(k)) trace.dropouts.push_back(k);
  }

  // The onset falls inside window `first` (unless it is window 0), and may reach into the
  // next one: windows from first + 2 on are wholly tone. Likewise at the end.
  trace.reaches_end = last + 1 == w.size();
  const size_t from = first == 0 ? 0 : first + 2;
  const size_t to = trace.reaches_end ? last : (last >= 2 ? last - 2 : 0);
  // Window k against window k - 3, which ends half a window before k begins: whatever the
  // samples between them lost or gained shows in full in the difference (overlapping windows
  // would each show part of it).
  for (size_t k = from + kJumpSpan; k <= to && k < w.size(); ++k) {
    if (!holds(k) || !holds(k - kJumpSpan)) continue;
    const double d = std::abs(phase_difference(w[k].phase, w[k - kJumpSpan].phase));
    if (d > trace.largest_phase_step) {
      trace.largest_phase_step = d;
      trace.largest_phase_step_at = k;
    }
    if (d > kPhaseTolerance) trace.phase_jumps.push_back(k);
  }

  if (first == 0) {
    trace.onset = 0.0;
  } else {
    const double below = w[first - 1].level;
    const double above = w[first].level;
    trace.onset = centre(first - 1) + kToneHop * (half - below) / (above - below);
  }
  if (trace.reaches_end) {
    trace.end = static_cast<double>(samples.size());
  } else {
    const double above = w[last].level;
    const double below = w[last + 1].level;
    trace.end = centre(last) + kToneHop * (above - half) / (above - below);
  }
  return trace;
}

bool ToneTrace::continuous_to_the_end() const {
  return first.has_value() && reaches_end && dropouts.empty() && phase_jumps.empty();
}

std::string ToneTrace::describe() const {
  std::ostringstream out;
  out << windows.size() << " windows, steady level " << steady_level;
  if (!first) {
    out << ", no tone";
    return out.str();
  }
  out << ", tone in windows " << *first << " to " << *last << " (samples " << onset << " to " << end
      << (reaches_end ? ", the end" : "") << "), largest phase step " << largest_phase_step
      << " at window " << largest_phase_step_at;
  auto list = [&](const char* name, const std::vector<size_t>& ks) {
    if (ks.empty()) return;
    out << ", " << ks.size() << " " << name << " at";
    for (size_t i = 0; i < ks.size() && i < 8; ++i)
      out << " " << ks[i] << " (level " << windows[ks[i]].level << ")";
    if (ks.size() > 8) out << " ...";
  };
  list("dropouts", dropouts);
  list("phase jumps", phase_jumps);
  return out.str();
}

}  // namespace lumarelle::testing
