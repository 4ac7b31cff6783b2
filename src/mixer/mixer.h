// Mixer: joins the sources of one recording into a single 16000 Hz mono stream and labels
// every 100 ms of the mix by which sources were active in it.
//
// Threads: the device stream threads append to their source's queue (through SourceFeed);
// the capture thread pulls the mix, drains it at stop and moves `labels` out. Every call
// happens under the lock of the SharedMixer that holds it. Source 0 is system audio, source 1
// the microphone; the Mixer itself works for any number of sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"

namespace lumarelle {

namespace mixer {

// One activity frame: 100 ms at 16000 Hz. Frame k covers mixed samples 1600k .. 1600k+1599.
inline constexpr size_t FRAME_SAMPLES = 1600;
// A frame whose loudest source is below this root mean square (full scale 1.0) is silence.
inline constexpr double SILENCE_RMS = 0.01;
// The most samples a source queue keeps after a pull: one second.
inline constexpr size_t MAX_BACKLOG = 16000;

// The activity labels, one character per frame.
inline constexpr char LABEL_SILENCE = '-';
inline constexpr char LABEL_SYSTEM = 's';      // system audio only
inline constexpr char LABEL_MICROPHONE = 'm';  // microphone only
inline constexpr char LABEL_BOTH = 'b';        // both, or any other mixture
inline constexpr std::string_view LABEL_ALPHABET = "-smb";

// The indices, ascending, of the sources whose rms * 2 exceeds `peak` (the largest rms).
std::vector<size_t> classify_frame(std::span<const double> rms, double peak);

}  // namespace mixer

class Mixer {
 public:
  // A mixer with `sources` empty source queues.
  explicit Mixer(size_t sources);

  // Appends `samples` to source `index`'s queue; an index beyond the last source is ignored.
  void push(size_t index, std::span<const float> samples);

  // The mixed samples from produced() up to `target` (none when the target is not beyond it),
  // a plain sum clamped to [-1, 1]. Sources short of samples contribute silence to the rest
  // of the window. Closes every activity frame completed on the way, and afterwards trims
  // each queue to its newest MAX_BACKLOG samples (also when nothing is pulled).
  std::vector<float> pull_until(uint64_t target);

  // Closes the open activity frame: appends its label to `labels` and starts a new frame.
  void close_frame();

  // The number of samples in the longest source queue; 0 without sources.
  size_t buffered() const;

  // Mixes out everything still queued (shorter queues padded with silence) and closes a
  // partial last frame; the final pull of a recording.
  std::vector<float> drain();

  size_t sources() const { return buffers_.size(); }
  // Samples waiting in source `index`'s queue.
  size_t queued(size_t index) const { return buffers_.at(index).size(); }
  // A copy of those samples, oldest first.
  std::vector<float> queued_samples(size_t index) const {
    const auto& queue = buffers_.at(index);
    return {queue.begin(), queue.end()};
  }
  // Samples ever appended to source `index` (what it delivered, with any silence put before
  // its blocks).
  uint64_t appended(size_t index) const { return appended_.at(index); }
  // Mixed samples emitted so far: the mix position.
  uint64_t produced() const { return produced_; }
  // Samples counted into the open activity frame, 0 to FRAME_SAMPLES - 1.
  size_t frame_len() const { return frame_len_; }

  // One activity label per closed frame not yet taken; the capture thread moves the text out
  // (leaving it empty) under the lock after each pull.
  std::string labels;

 private:
  std::vector<std::deque<float>> buffers_;  // per source: delivered, not yet mixed
  std::vector<double> energy_;              // per source: sum of squares in the open frame
  std::vector<uint64_t> appended_;          // per source: samples appended so far
  uint64_t produced_ = 0;
  size_t frame_len_ = 0;
};

// The mixer of one recording, shared by the capture thread and the source feeds. Its lock
// remembers a holder that failed inside.
using SharedMixer = std::shared_ptr<Guarded<Mixer>>;

}  // namespace lumarelle
