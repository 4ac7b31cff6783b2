// The capture signal path in multiples of real time on one core.
//
// Two 48000 Hz stereo float streams arrive in blocks of 480 frames (10 ms), as a sound server
// delivers them. Each goes through a SourceFeed (downmix + resample to 16000 Hz mono) into a
// two-source Mixer, which is pulled every 250 ms and cut into 6-second chunks by a Chunker,
// the capture thread's cycle. The peer runs the same conversion with libspeexdsp's
// resampler (quality 3) in place of ours, alone and inside the same path.
//
// Counter x_realtime: seconds of audio handled per second of CPU time.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/convert.h"
#include "audio/resampler.h"
#include "mixer/chunker.h"
#include "mixer/mixer.h"
#include "mixer/source_feed.h"

namespace lumarelle {
namespace {

constexpr uint32_t kDeviceRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr size_t kBlockFrames = 480;  // 10 ms
constexpr size_t kBlocksPerSecond = kDeviceRate / kBlockFrames;
constexpr size_t kBlocksPerCycle = 25;   // the capture thread's 250 ms
constexpr size_t kChunkSamples = 96000;  // 6000 ms

// One second of interleaved stereo blocks: a few tones and some noise, different per source.
std::vector<std::vector<float>> make_second(uint32_t seed, float tone_hz) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::vector<float>> blocks(kBlocksPerSecond,
                                         std::vector<float>(kBlockFrames * kChannels));
  size_t n = 0;
  for (auto& block : blocks) {
    for (size_t f = 0; f < kBlockFrames; ++f, ++n) {
      const double t = static_cast<double>(n) / kDeviceRate;
      const float tone = static_cast<float>(0.3 * std::sin(2 * M_PI * tone_hz * t) +
                                            0.1 * std::sin(2 * M_PI * 3 * tone_hz * t));
      block[f * kChannels] = tone + noise(rng);
      block[f * kChannels + 1] = 0.8f * tone + noise(rng);
    }
  }
  return blocks;
}

// Downmix + libspeexdsp resampling of one stream, with the SourceFeed's shape.
class SpeexFeed {
 public:
  SpeexFeed(SharedMixer mixer, size_t index) : mixer_(std::move(mixer)), index_(index) {
    int err = 0;
    state_ = speex_resampler_init(1, kDeviceRate, audio::MIX_RATE, 3, &err);
    if (state_ == nullptr || err != RESAMPLER_ERR_SUCCESS) {
      throw std::runtime_error("speex_resampler_init failed");
    }
  }
  ~SpeexFeed() { speex_resampler_destroy(state_); }
  SpeexFeed(const SpeexFeed&) = delete;
  SpeexFeed& operator=(const SpeexFeed&) = delete;

  // Converts one block into out_; returns the converted samples.
  std::span<const float> convert(std::span<const float> block) {
    audio::downmix(block, kChannels, mono_);
    const std::vector<float>& mono = mono_;
    out_.resize(mono.size() / 2 + 16);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(mono.size());
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out_.size());
    speex_resampler_process_float(state_, 0, mono.data(), &in_len, out_.data(), &out_len);
    return std::span<const float>(out_.data(), out_len);
  }

  void feed_interleaved(std::span<const float> block) {
    const auto converted = convert(block);
    auto mixer = mixer_->lock_unless_poisoned();
    if (!mixer) return;
    (*mixer)->push(index_, converted);
  }

 private:
  SpeexResamplerState* state_ = nullptr;
  std::vector<float> mono_;
  std::vector<float> out_;
  SharedMixer mixer_;
  size_t index_;
};

const std::vector<std::vector<float>>& system_audio() {
  static const auto blocks = make_second(1, 440.0f);
  return blocks;
}
const std::vector<std::vector<float>>& microphone() {
  static const auto blocks = make_second(2, 180.0f);
  return blocks;
}

void set_realtime(benchmark::State& state, size_t audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(audio_seconds), benchmark::Counter::kIsRate);
}

// The whole path: two feeds, the Mixer pulled every 250 ms, the Chunker cutting chunks.
template <class Feed>
void signal_path(benchmark::State& state, Feed& system_feed, Feed& microphone_feed,
                 const SharedMixer& mixer) {
  Chunker chunker(kChunkSamples, 0);
  uint64_t target = 0;
  size_t chunks = 0;
  size_t seconds = 0;
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocksPerSecond; ++b) {
      system_feed.feed_interleaved(system_audio()[b]);
      microphone_feed.feed_interleaved(microphone()[b]);
      if ((b + 1) % kBlocksPerCycle == 0) {
        target += kBlocksPerCycle * kBlockFrames / 3;
        auto m = mixer->lock();
        const auto mix = m->pull_until(target);
        chunker.labels += std::move(m->labels);
        m->labels.clear();
        chunks += chunker.push(mix).size();
      }
    }
    ++seconds;
  }
  benchmark::DoNotOptimize(chunks);
  set_realtime(state, seconds);
}

void BM_SignalPath(benchmark::State& state) {
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  SourceFeed system_feed(mixer, 0, kDeviceRate, kChannels);
  SourceFeed microphone_feed(mixer, 1, kDeviceRate, kChannels);
  signal_path(state, system_feed, microphone_feed, mixer);
}

void BM_SignalPathSpeexPeer(benchmark::State& state) {
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  SpeexFeed system_feed(mixer, 0);
  SpeexFeed microphone_feed(mixer, 1);
  signal_path(state, system_feed, microphone_feed, mixer);
}

// The conversion alone, one stream: downmix + 48000 -> 16000 Hz.
void BM_Conversion(benchmark::State& state) {
  Resampler resampler(kDeviceRate);
  std::vector<float> mono;
  std::vector<float> out;
  size_t seconds = 0;
  for (auto _ : state) {
    for (const auto& block : system_audio()) {
      audio::downmix(block, kChannels, mono);
      out.clear();
      resampler.process(mono, out);
      benchmark::DoNotOptimize(out.data());
    }
    ++seconds;
  }
  set_realtime(state, seconds);
}

void BM_ConversionSpeexPeer(benchmark::State& state) {
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 0);
  SpeexFeed feed(mixer, 0);
  size_t seconds = 0;
  for (auto _ : state) {
    for (const auto& block : system_audio()) {
      const auto converted = feed.convert(block);
      benchmark::DoNotOptimize(converted.data());
    }
    ++seconds;
  }
  set_realtime(state, seconds);
}

BENCHMARK(BM_SignalPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalPathSpeexPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversionSpeexPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumarelle

BENCHMARK_MAIN();
