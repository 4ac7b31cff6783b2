/*
 * Checks that the chunker cuts a stream of float samples into fixed-size 16-bit chunks stamped
 * with millisecond offsets, and hands out the frame labels belonging to each chunk. Offsets count
 * from a base in ms at 16 samples per ms. take() empties the buffer as a short chunk. The last
 * test drives it with the mixer in the capture thread's order of calls.
 */
#include "mixer/chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "mixer/mixer.h"
#include "mixer/source_feed.h"

namespace lumarelle {
namespace {

// 96000 samples at 16 per ms; with 1600-sample frames a full chunk spans 60 labels.
constexpr size_t kChunk = 96000;  // 6000 ms

std::vector<float> constant(size_t n, float value) {
  return std::vector<float>(n, value);
}

TEST(Chunker, FullChunksCarryConsecutiveOffsets) {
  struct Case {
    uint64_t base;
    std::vector<size_t> pushes;
    std::vector<uint64_t> offsets;  // of the chunks returned, in order
    size_t buffered;
  };
  // Second case: 200000 is two chunks plus 8000 left buffered; fourth: 95999 plus 1 completes the
  // first chunk at base 5; total() counts only samples already handed out in chunks.
  const Case cases[] = {
      {0, {96000, 96000}, {0, 6000}, 0},
      {0, {200000}, {0, 6000}, 8000},
      {120000, {96000, 96000, 96000}, {120000, 126000, 132000}, 0},
      {5, {95999, 1, 50000}, {5}, 50000},
  };
  for (const auto& c : cases) {
    Chunker chunker(kChunk, c.base);
    std::vector<uint64_t> offsets;
    for (size_t n : c.pushes) {
      for (auto& chunk : chunker.push(constant(n, 0.1f))) {
        EXPECT_EQ(chunk.samples.size(), kChunk);
        offsets.push_back(chunk.offset_ms);
      }
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(chunker.buffered(), c.buffered);
    EXPECT_EQ(chunker.total(), c.offsets.size() * kChunk);
  }
}

TEST(Chunker, ConvertsSamplesTo16Bit) {
  Chunker chunker(6, 0);
  // Expected values scale by 32767 after clamping to [-1, 1], with 0.5 rounding to 16384 and NaN
  // becoming 0.
  const std::vector<float> in = {1.5f, -1.5f, std::nanf(""), 0.5f, -1.0f, 0.0f};
  const auto chunks = chunker.push(in);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples, (std::vector<int16_t>{32767, -32767, 0, 16384, -32767, 0}));
}

TEST(ChunkerTake, HandsOutOneLabelPerStartedFrame) {
  struct Case {
    const char* name;
    size_t samples;
    std::string labels;
    std::string handed;
    std::string left;
  };
  // One label per started 1600-sample frame: 4000 samples is 2.5 frames, so three labels; 3200 is
  // exactly two; when labels run short, only those present are handed out.
  const Case cases[] = {
      {"rounded_up", 4000, "smb-smb-sm", "smb", "-smb-sm"},
      {"exact_frames", 3200, "smb", "sm", "b"},
      {"fewer_labels_than_frames", 4000, "s", "s", ""},
      {"no_samples", 0, "smb", "", "smb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunker chunker(kChunk, 1000);
    chunker.push(constant(c.samples, 0.0f));
    chunker.labels += c.labels;
    const Chunk chunk = chunker.take();
    EXPECT_EQ(chunk.samples.size(), c.samples);
    EXPECT_EQ(chunk.labels, c.handed);
    EXPECT_EQ(chunker.labels, c.left);
    EXPECT_EQ(chunk.offset_ms, 1000u);
    EXPECT_EQ(chunker.total(), c.samples);
    EXPECT_EQ(chunker.buffered(), 0u);
  }
}

TEST(ChunkerTake, OffsetsTruncateToWholeMilliseconds) {
  Chunker chunker(kChunk, 7);
  chunker.push(constant(1000, 0.0f));  // 62.5 ms
  EXPECT_EQ(chunker.take().offset_ms, 7u);
  // An empty take hands out nothing and leaves total() at 1000, so its offset is 7 + 1000/16
  // truncated, 69.
  const Chunk empty = chunker.take();
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_EQ(empty.offset_ms, 7u + 62u);
  EXPECT_EQ(chunker.total(), 1000u);
  const auto full = chunker.push(constant(96000, 0.0f));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].offset_ms, 7u + 62u);
  // 97000/16 is 6062.5, truncated to 6062.
  EXPECT_EQ(chunker.take().offset_ms, 7u + 97000u / 16u);
}

TEST(ChunkerWithMixer, EveryFullChunkFindsItsSixtyLabels) {
  // The capture thread's cycle: pull the mix, move the labels in, push the samples; at stop
  // drain, move the labels in, push and take the tail.
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  SourceFeed system(mixer, 0, 48000, 2);
  SourceFeed microphone(mixer, 1, 16000, 1);
  Chunker chunker(kChunk, 120000);
  std::vector<Chunk> chunks;
  const std::vector<float> loud(960, 0.5f);
  const std::vector<float> quiet(160, 0.001f);
  uint64_t target = 0;
  for (int cycle = 0; cycle < 60; ++cycle) {  // 60 cycles of 0.25 s: 15 s of audio
    for (int b = 0; b < 25; ++b) {
      system.feed_interleaved(loud);
      microphone.feed_interleaved(quiet);
    }
    target += 4000;
    auto m = mixer->lock();
    const auto mix = m->pull_until(target);
    // The moved-from string is left unspecified, hence the clear that follows.
    chunker.labels += std::move(m->labels);
    m->labels.clear();
    for (auto& chunk : chunker.push(mix))
      chunks.push_back(std::move(chunk));
  }
  system.feed_interleaved(std::vector<float>(96, 0.5f));  // 16 more samples
  {
    auto m = mixer->lock();
    const auto tail = m->drain();
    chunker.labels += std::move(m->labels);
    for (auto& chunk : chunker.push(tail))
      chunks.push_back(std::move(chunk));
  }
  chunks.push_back(chunker.take());
  // 240000 samples give two full chunks, at 120000 and 126000 ms, and leave 48000, plus the 16
  // from drain, for the final take.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].labels, std::string(60, 's'));
  EXPECT_EQ(chunks[1].labels, std::string(60, 's'));
  EXPECT_EQ(chunks[1].offset_ms, 126000u);
  EXPECT_EQ(chunks[2].offset_ms, 132000u);
  // 30 whole frames and a partial one of 16 samples, which drain closed with its own label.
  EXPECT_EQ(chunks[2].samples.size(), 48016u);
  EXPECT_EQ(chunks[2].labels, std::string(31, 's'));
  EXPECT_TRUE(chunker.labels.empty());
}

}  // namespace
}  // namespace lumarelle
