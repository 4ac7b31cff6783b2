#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mixer/source_feed.h"

namespace lumarelle {
namespace {

SharedMixer make_mixer(size_t sources) {
  return std::make_shared<Guarded<Mixer>>(std::in_place, sources);
}

TEST(SourceFeedThreads, TwoStreamThreadsAndAPullingThread) {
  // The device threads append while the capture thread pulls: every sample is mixed exactly
  // once. 16000 samples per source stay within the backlog cap whatever the interleaving.
  auto mixer = make_mixer(2);
  constexpr size_t kBlocks = 100;
  std::atomic<int> running{2};
  auto stream = [&](size_t index) {
    SourceFeed feed(mixer, index, 16000, 1);
    const std::vector<float> block(160, index == 0 ? 0.25f : 0.5f);
    for (size_t b = 0; b < kBlocks; ++b)
      feed.feed_interleaved(block);
    running.fetch_sub(1);
  };
  std::thread system(stream, 0);
  std::thread microphone(stream, 1);
  double sum = 0.0;
  auto add = [&](const std::vector<float>& mix) {
    for (float x : mix)
      sum += x;
  };
  uint64_t target = 0;
  while (running.load() > 0) {
    auto m = mixer->lock();
    target += m->buffered() / 2;
    add(m->pull_until(target));
  }
  system.join();
  microphone.join();
  auto m = mixer->lock();
  add(m->drain());
  EXPECT_EQ(sum, kBlocks * 160 * (0.25 + 0.5));
  EXPECT_GE(m->produced(), kBlocks * 160);
  EXPECT_EQ(m->buffered(), 0u);
}

}  // namespace
}  // namespace lumarelle
