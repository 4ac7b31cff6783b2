#include "mixer/source_feed.h"

#include <utility>

#include "audio/convert.h"

namespace lumarelle {

SourceFeed::SourceFeed(SharedMixer mixer, size_t index, uint32_t rate, uint16_t channels)
    : resampler_(rate),
      mixer_(std::move(mixer)),
      index_(index),
      channels_(channels == 0 ? 1 : channels) {}

void SourceFeed::feed_interleaved(std::span<const float> block) {
  append(block, std::nullopt);
}

void SourceFeed::feed_interleaved(std::span<const float> block, uint64_t due) {
  append(block, due);
}

void SourceFeed::append(std::span<const float> block, std::optional<uint64_t> due) {
  // One channel: the downmix would be a copy of the block.
  std::span<const float> mono = block;
  if (channels_ > 1) {
    audio::downmix(block, channels_, mono_);
    mono = mono_;
  }
  out_.clear();
  resampler_.process(mono, out_);
  // The device thread waits here at most for one pull of the capture thread. A poisoned lock
  // means the capture thread failed while mixing: keep the stream running and drop the block.
  auto mixer = mixer_->lock_unless_poisoned();
  if (!mixer) return;
  Mixer& m = **mixer;
  if (due && index_ < m.sources()) {
    // Where the block would end: the mix position, what waits in the queue, and the block.
    const uint64_t end = m.produced() + m.queued(index_) + out_.size();
    if (*due > end) {
      silence_.assign(static_cast<size_t>(*due - end), 0.0f);
      m.push(index_, silence_);
    }
  }
  m.push(index_, out_);
}

}  // namespace lumarelle
