/*
 * Mixes the per-source float queues into one stream and labels each 1600-sample frame by which
 * sources carried energy. push appends to a source's queue. pull_until mixes and removes samples
 * until the count produced reaches the target, adds each source's squared samples to the open
 * frame and closes frames into labels. drain pulls everything left and closes the partial frame.
 */
#include "mixer/mixer.h"

#include <algorithm>
#include <cmath>

namespace lumarelle {

namespace mixer {

std::vector<size_t> classify_frame(std::span<const double> rms, double peak) {
  std::vector<size_t> active;
  for (size_t i = 0; i < rms.size(); ++i) {
    // A source is active when its RMS exceeds half the peak. Example: with a peak of 0.2, 0.12 is
    // active and 0.09 is not. Any source at a positive peak is always active.
    if (rms[i] * 2.0 > peak) active.push_back(i);
  }
  return active;
}

}  // namespace mixer

Mixer::Mixer(size_t sources) : buffers_(sources), energy_(sources, 0.0), appended_(sources, 0) {}

void Mixer::push(size_t index, std::span<const float> samples) {
  // Samples for an index beyond the sources given at construction are dropped.
  if (index >= buffers_.size()) return;
  buffers_[index].insert(buffers_[index].end(), samples.begin(), samples.end());
  appended_[index] += samples.size();
}

std::vector<float> Mixer::pull_until(uint64_t target) {
  // Example: produced 4000 and target 8000 give 4000 samples. A target at or below produced gives
  // an empty mix.
  const size_t n = target > produced_ ? static_cast<size_t>(target - produced_) : 0;
  std::vector<float> mix(n, 0.0f);

  std::vector<std::vector<float>> pulled(buffers_.size());
  for (size_t s = 0; s < buffers_.size(); ++s) {
    auto& queue = buffers_[s];
    // A source with fewer samples fills only the front of the mix, and the rest keeps the other
    // sources' values or zero.
    const size_t take = std::min(queue.size(), n);
    pulled[s].assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    for (size_t i = 0; i < take; ++i)
      mix[i] = pulled[s][i] + mix[i];
    // Whatever is still queued beyond MAX_BACKLOG loses its oldest samples, so only the newest
    // MAX_BACKLOG remain.
    if (queue.size() > mixer::MAX_BACKLOG) {
      queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(mixer::MAX_BACKLOG));
    }
  }

  // Activity, frame by frame: each source's energy sums its own squared samples (before
  // mixing and clamping) in sample order; a frame closes at its 1600th sample, wherever
  // that falls in the pull.
  size_t i = 0;
  while (i < n) {
    // The step stops at the end of the open frame, so frames close at exactly 1600 samples across
    // pulls. Example: with frame_len_ 1000, at most 600 more samples are taken before closing.
    const size_t end = std::min(n, i + (mixer::FRAME_SAMPLES - frame_len_));
    for (size_t s = 0; s < pulled.size(); ++s) {
      const auto& src = pulled[s];
      // Samples a source did not deliver add no energy, yet the frame length still counts them.
      const size_t stop = std::min(end, src.size());
      double energy = energy_[s];
      for (size_t j = i; j < stop; ++j) {
        const double x = static_cast<double>(src[j]);
        energy += x * x;
      }
      energy_[s] = energy;
    }
    frame_len_ += end - i;
    i = end;
    if (frame_len_ == mixer::FRAME_SAMPLES) close_frame();
  }

  // Clamp; NaN stays NaN (the 16-bit conversion makes it 0).
  for (float& x : mix)
    x = std::clamp(x, -1.0f, 1.0f);
  produced_ += n;
  return mix;
}

void Mixer::close_frame() {
  char label = mixer::LABEL_SILENCE;
  if (!buffers_.empty()) {
    // Guards the division when a frame has no samples.
    const double len = frame_len_ == 0 ? 1.0 : static_cast<double>(frame_len_);
    std::vector<double> rms(energy_.size());
    double peak = 0.0;
    for (size_t s = 0; s < energy_.size(); ++s) {
      rms[s] = std::sqrt(energy_[s] / len);
      if (rms[s] > peak) peak = rms[s];  // NaN never compares greater: skipped
    }
    // When even the loudest source is below SILENCE_RMS, the frame stays labelled silence.
    if (peak >= mixer::SILENCE_RMS) {
      const auto active = mixer::classify_frame(rms, peak);
      // Exactly one active source picks its own label. Several active sources, or a single one at
      // an index above 1, give the "both" label.
      if (active.size() == 1 && active[0] == 0) {
        label = mixer::LABEL_SYSTEM;
      } else if (active.size() == 1 && active[0] == 1) {
        label = mixer::LABEL_MICROPHONE;
      } else {
        label = mixer::LABEL_BOTH;
      }
    }
  }
  labels.push_back(label);
  std::fill(energy_.begin(), energy_.end(), 0.0);
  frame_len_ = 0;
}

size_t Mixer::buffered() const {
  size_t longest = 0;
  for (const auto& queue : buffers_)
    longest = std::max(longest, queue.size());
  return longest;
}

std::vector<float> Mixer::drain() {
  // The target covers the longest queue, so every buffered sample is pulled, with zeros where
  // shorter sources run out.
  std::vector<float> mix = pull_until(produced_ + buffered());
  // Closes the partial last frame, so its label is not lost.
  if (frame_len_ != 0) close_frame();
  return mix;
}

}  // namespace lumarelle
