/*
 * Checks that a SourceFeed turns interleaved blocks into samples of its own source in a shared,
 * lock-guarded Mixer. Each test builds a mixer, feeds blocks through a feed bound to one source
 * index, then locks the mixer to read queued counts and pulled samples. The cases cover channel
 * layouts and rates, a trailing partial frame, an index past the last source, and a mixer whose
 * lock was poisoned by a failure.
 */
#include "mixer/source_feed.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace lumarelle {
namespace {

SharedMixer make_mixer(size_t sources) {
  return std::make_shared<Guarded<Mixer>>(std::in_place, sources);
}

// Repeats one frame `frames` times: 2 frames of {0.75, 0.25} give {0.75, 0.25, 0.75, 0.25}.
std::vector<float> interleaved(size_t frames, std::vector<float> frame) {
  std::vector<float> v;
  for (size_t f = 0; f < frames; ++f)
    v.insert(v.end(), frame.begin(), frame.end());
  return v;
}

TEST(SourceFeed, ConvertsBlocksIntoItsSourceQueue) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    size_t frames;  // per block
    size_t queued;  // after two blocks
    float value;    // of a settled mixed sample
  };
  // Two blocks of 160 frames at 16 kHz, 480 at 48 kHz or 441 at 44.1 kHz all expect 320 queued, so
  // every rate lands at 160 per block; the 8 kHz case expects 318.
  const Case cases[] = {
      {"mono_16k_unchanged", 16000, 1, 160, 320, 0.25f},
      {"zero_channels_is_mono", 16000, 0, 160, 320, 0.25f},
      {"stereo_48k", 48000, 2, 480, 320, 0.5f},
      {"six_channels_44k", 44100, 6, 441, 320, 0.25f},
      {"stereo_8k", 8000, 2, 80, 318, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixer = make_mixer(2);
    SourceFeed feed(mixer, 1, c.rate, c.channels);
    // Left 0.75, right 0.25: a stereo frame averages to 0.5; other layouts use the first
    // value (mono) or a frame averaging 0.25.
    std::vector<float> frame;
    if (c.channels <= 1) {
      frame = {0.25f};
    } else if (c.channels == 2) {
      frame = {0.75f, 0.25f};
    } else {
      // These six values sum to 1.5, and 1.5 / 6 = 0.25, the expected mixed value.
      frame = {0.5f, 0.0f, 0.25f, 0.25f, 0.5f, 0.0f};
    }
    const auto block = interleaved(c.frames, frame);
    feed.feed_interleaved(block);
    feed.feed_interleaved(block);
    auto m = mixer->lock();
    // Source 0 stays empty because the feed was bound to index 1.
    EXPECT_EQ(m->queued(0), 0u);
    EXPECT_EQ(m->queued(1), c.queued);
    // Pulls exactly what was queued, so back() is the last fed sample rather than one near the
    // stream's start.
    const auto mix = m->pull_until(c.queued);
    EXPECT_NEAR(mix.back(), c.value, 1e-6);
  }
}

TEST(SourceFeed, TrailingIncompleteFrameIsDropped) {
  auto mixer = make_mixer(1);
  SourceFeed feed(mixer, 0, 16000, 2);
  const std::vector<float> block = {0.5f, 0.5f, 0.25f, 0.75f, 0.9f};
  feed.feed_interleaved(block);
  auto m = mixer->lock();
  // Five values in stereo make two whole frames averaging 0.5 each; the lone 0.9 is dropped, and
  // the pull pads the remaining eight samples with zeros.
  EXPECT_EQ(m->pull_until(10), (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SourceFeed, IndexBeyondSourcesDropsBlocks) {
  auto mixer = make_mixer(2);
  // Index 5 with only two sources: the blocks go nowhere and nothing is buffered.
  SourceFeed feed(mixer, 5, 16000, 1);
  const std::vector<float> block(160, 0.5f);
  feed.feed_interleaved(block);
  EXPECT_EQ(mixer->lock()->buffered(), 0u);
}

TEST(SourceFeed, PoisonedLockDropsBlocksAndKeepsRunning) {
  auto mixer = make_mixer(2);
  SourceFeed feed(mixer, 0, 48000, 2);
  const std::vector<float> block(960, 0.5f);
  feed.feed_interleaved(block);
  // The capture thread fails while holding the lock.
  try {
    auto m = mixer->lock();
    m->pull_until(10);
    // Throwing while `m` still holds the lock is what poisons the mixer.
    throw std::runtime_error("capture thread failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mixer->is_poisoned());
  for (int i = 0; i < 10; ++i)
    EXPECT_NO_THROW(feed.feed_interleaved(block));
  EXPECT_THROW(mixer->lock(), PoisonedError);
}

}  // namespace
}  // namespace lumarelle
