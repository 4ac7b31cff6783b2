// SourceFeed: the per-stream adapter between a device stream's data callback and the Mixer.
// Every block is downmixed and resampled to 16000 Hz mono on the stream's own thread, and
// only the append to the source's queue happens under the Mixer lock.
//
// Owned by the stream's data callback and used on that stream's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/resampler.h"
#include "mixer/mixer.h"

namespace lumarelle {

class SourceFeed {
 public:
  // `index` is the source's queue in the Mixer (0 system audio, 1 microphone); `rate` and
  // `channels` describe the device stream (0 channels count as 1).
  SourceFeed(SharedMixer mixer, size_t index, uint32_t rate, uint16_t channels);

  // Converts one block of interleaved samples and appends it to the source's queue. A block
  // is dropped silently when the Mixer lock is poisoned or the index names no source; a
  // trailing incomplete frame is dropped.
  void feed_interleaved(std::span<const float> block);

  size_t index() const { return index_; }
  uint16_t channels() const { return channels_; }

 private:
  Resampler resampler_;
  std::vector<float> mono_;  // the current block downmixed (more than one channel), reused
  std::vector<float> out_;   // the resampler's output for the current block, reused
  SharedMixer mixer_;
  size_t index_;
  uint16_t channels_;
};

}  // namespace lumarelle
