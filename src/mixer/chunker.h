// Chunker: cuts the mixed float stream of one recording into fixed-length 16-bit chunks, each
// with the activity labels of its samples and its start offset on the meeting's timeline.
//
// Owned and used by the capture thread only. Every cycle the owner appends the labels the
// Mixer produced to `labels`, then pushes that pull's samples; at stop it takes the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumarelle {

struct Chunk {
  std::vector<int16_t> samples;  // mono 16-bit PCM at 16000 Hz
  std::string labels;            // one activity label per 1600 samples, from the first
  uint64_t offset_ms = 0;        // start of the chunk on the meeting's timeline
};

class Chunker {
 public:
  // Chunks of `chunk_samples` samples (the chunk length in ms times 16), their offsets
  // counted from `base_offset_ms`, the recording's start on the meeting's timeline.
  Chunker(size_t chunk_samples, uint64_t base_offset_ms);

  // Converts and appends `mixed`; returns the chunks completed on the way, in order.
  std::vector<Chunk> push(std::span<const float> mixed);

  // Cuts a chunk from the samples held now, full or not, with the labels of its frames that
  // are present (one per started 1600 samples at most).
  Chunk take();

  // Samples held for the chunk being filled.
  size_t buffered() const { return samples_.size(); }
  // Samples already handed out in chunks.
  uint64_t total() const { return total_; }
  size_t chunk_samples() const { return chunk_samples_; }
  uint64_t base_offset_ms() const { return base_offset_ms_; }

  // Labels moved in from the Mixer and not yet handed out with a chunk; the owner appends.
  std::string labels;

 private:
  std::vector<int16_t> samples_;  // the chunk being filled, capacity chunk_samples_
  size_t chunk_samples_;
  uint64_t base_offset_ms_;
  uint64_t total_ = 0;
};

}  // namespace lumarelle
