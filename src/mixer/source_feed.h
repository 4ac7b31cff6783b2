// SourceFeed: the per-stream adapter between a device stream's data callback and the Mixer.
// Every block is downmixed and resampled to 16000 Hz mono on the stream's own thread, and
// only the append to the source's queue happens under the Mixer lock.
//
// Owned by the stream's data callback and used on that stream's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // The same, for a block that ends at mix position `due` (16000 Hz samples since the
  // recording's start): when the source's queue would end earlier, silence fills the span
  // first, so the block lands at its real time. A queue that already reaches `due` is left as
  // it is: nothing is dropped, and nothing moves earlier.
  void feed_interleaved(std::span<const float> block, uint64_t due);

  size_t index() const { return index_; }
  uint16_t channels() const { return channels_; }

 private:
  void append(std::span<const float> block, std::optional<uint64_t> due);

  Resampler resampler_;
  std::vector<float> mono_;  // the current block downmixed (more than one channel), reused
  std::vector<float> out_;   // the resampler's output for the current block, reused
  std::vector<float> silence_;  // zeros for an aligned block's lead-in, reused
  SharedMixer mixer_;
  size_t index_;
  uint16_t channels_;
};

}  // namespace lumarelle
