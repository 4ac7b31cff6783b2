/*
 * Converts each mixed float to 16-bit and cuts a chunk whenever the buffer reaches chunk_samples.
 * take stamps each chunk with its offset and the labels of its frames.
 */
#include "mixer/chunker.h"

#include <algorithm>
#include <utility>

#include "audio/convert.h"
#include "mixer/mixer.h"

namespace lumarelle {

Chunker::Chunker(size_t chunk_samples, uint64_t base_offset_ms)
    : chunk_samples_(chunk_samples), base_offset_ms_(base_offset_ms) {
  samples_.reserve(chunk_samples_);
}

std::vector<Chunk> Chunker::push(std::span<const float> mixed) {
  std::vector<Chunk> chunks;
  for (float x : mixed) {
    samples_.push_back(audio::f32_to_i16(x));
    if (samples_.size() == chunk_samples_) chunks.push_back(take());
  }
  return chunks;
}

Chunk Chunker::take() {
  const size_t n = samples_.size();
  const uint64_t start = total_;
  total_ += n;
  // Frames round up: 4801 samples make 4 frames, so up to 4 labels go with the chunk.
  const size_t frames = (n + mixer::FRAME_SAMPLES - 1) / mixer::FRAME_SAMPLES;
  // When the Mixer has not yet closed every frame, fewer labels are handed out and the rest wait
  // for the next chunk.
  const size_t handed = std::min(frames, labels.size());

  Chunk chunk;
  chunk.labels = labels.substr(0, handed);
  labels.erase(0, handed);
  chunk.samples = std::move(samples_);
  samples_ = {};
  samples_.reserve(chunk_samples_);
  // start * 1000 / 16000 ms, truncated; start / 16 is the same value without the overflow.
  chunk.offset_ms = base_offset_ms_ + start / 16;
  return chunk;
}

}  // namespace lumarelle
