#include "capture/device_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture/scripted_audio.h"
#include "mixer/mixer.h"

namespace lumarelle::capture::device_input {
namespace {

using audio_device::SampleFormat;
using testing::ScriptedHost;
using testing::working_device;

// The sample conversions, value by value.
TEST(DeviceInputConvert, SixteenBitSigned) {
  EXPECT_EQ(to_float(int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_float(int16_t{32767}), 32767.0f / 32768.0f);
  EXPECT_EQ(to_float(int16_t{0}), 0.0f);
  EXPECT_EQ(to_float(int16_t{16384}), 0.5f);
}

TEST(DeviceInputConvert, SixteenBitUnsigned) {
  EXPECT_EQ(to_float(uint16_t{0}), -1.0f);
  EXPECT_EQ(to_float(uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_float(uint16_t{65535}), 32767.0f / 32768.0f);
  EXPECT_EQ(to_float(uint16_t{49152}), 0.5f);
}

TEST(DeviceInputConvert, ThirtyTwoBitSigned) {
  // The conversion to single precision rounds the largest value up to 2^31.
  EXPECT_EQ(to_float(std::numeric_limits<int32_t>::max()), 1.0f);
  EXPECT_EQ(to_float(std::numeric_limits<int32_t>::min()), -1.0f);
  EXPECT_EQ(to_float(int32_t{1 << 30}), 0.5f);
  EXPECT_EQ(to_float(int32_t{0}), 0.0f);
}

TEST(DeviceInputConvert, FloatsPassOrNarrowUnclamped) {
  EXPECT_EQ(to_float(1.75f), 1.75f);
  EXPECT_EQ(to_float(-3.0f), -3.0f);
  EXPECT_EQ(to_float(2.5), 2.5f);
  EXPECT_EQ(to_float(-7.0), -7.0f);
  // Narrowing rounds to nearest.
  EXPECT_EQ(to_float(0.1), 0.1f);
  EXPECT_EQ(to_float(1.0 + 0x1p-24 + 0x1p-30), 1.0f + 0x1p-23f);
}

TEST(DeviceInputConvert, BlockIsConvertedInOrderIntoClearedScratch) {
  std::vector<float> scratch{9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
  const int16_t block[] = {-32768, 0, 16384};
  convert(std::span<const int16_t>(block), scratch);
  EXPECT_EQ(scratch, (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  convert(std::span<const int16_t>(), scratch);
  EXPECT_TRUE(scratch.empty());
}

struct Recorder {
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  StatusCallback callback() {
    return std::make_shared<std::function<void(std::string)>>(
        [texts = texts](std::string text) { texts->push_back(std::move(text)); });
  }
};

class DeviceInputTest : public ::testing::Test {
 protected:
  using Clock = Timeline::Clock;

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  ScriptedHost host;
  Recorder status;
  // The recording's clock, which only the test moves.
  Clock::time_point origin = Clock::now();
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(origin);
  std::vector<bool> delivering;

  Timeline timeline() const {
    return Timeline{origin, [now = now] { return *now; }};
  }

  // Opens source `index` on the scripted input device.
  Result<StreamPtr> open_input(size_t index = 1, const std::string& label = "microphone") {
    auto device = host.default_input_device();
    auto config = device->default_input_config();
    return open(*device, *config, mixer, index, label, status.callback(), timeline(),
                [this](bool d) { delivering.push_back(d); });
  }

  // What the capture thread has pulled by the time `at` since the start: the mix up to 300 ms
  // behind it.
  std::vector<float> pull_as_capture_thread(std::chrono::milliseconds at) {
    const int64_t behind = std::max<int64_t>(0, (at - std::chrono::milliseconds(300)).count());
    return mixer->lock()->pull_until(static_cast<uint64_t>(behind) * 16);
  }

  // The mix from produced() on: everything queued, pulled out.
  std::vector<float> rest_of_mix(uint64_t* start) {
    auto m = mixer->lock();
    *start = m->produced();
    return m->pull_until(m->produced() + m->buffered());
  }

  std::vector<float> pull_all() {
    auto m = mixer->lock();
    return m->pull_until(m->produced() + m->buffered());
  }
};

// At 16000 Hz mono the feed passes samples through unchanged, so the mix shows the conversion
// of every supported format and that the stream was built for the device's sample type.
TEST_F(DeviceInputTest, EachSupportedFormatReachesTheMixerConverted) {
  struct Case {
    SampleFormat format;
    std::function<bool(testing::ScriptedStream&)> deliver;
  };
  const std::vector<float> expected{-1.0f, 0.0f, 0.5f};
  const std::vector<Case> cases{
      {SampleFormat::kI16,
       [](auto& s) {
         return s.template deliver<int16_t>({-32768, 0, 16384});
       }},
      {SampleFormat::kI32,
       [](auto& s) {
         return s.template deliver<int32_t>({INT32_MIN, 0, 1 << 30});
       }},
      {SampleFormat::kU16,
       [](auto& s) {
         return s.template deliver<uint16_t>({0, 32768, 49152});
       }},
      {SampleFormat::kF32,
       [](auto& s) {
         return s.template deliver<float>({-1.0f, 0.0f, 0.5f});
       }},
      {SampleFormat::kF64,
       [](auto& s) {
         return s.template deliver<double>({-1.0, 0.0, 0.5});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(audio_device::sample_format_name(c.format)));
    mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
    host.set_input(working_device("mic", 1, 16000, c.format));
    auto stream = open_input();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    auto scripted = host.stream_on("mic");
    EXPECT_EQ(scripted->format(), c.format);
    EXPECT_TRUE(scripted->playing());
    ASSERT_TRUE(c.deliver(*scripted));
    EXPECT_EQ(mixer->lock()->queued(1), 3u);
    EXPECT_EQ(mixer->lock()->queued(0), 0u);
    EXPECT_EQ(pull_all(), expected);
  }
}

TEST_F(DeviceInputTest, OtherFormatsAreRefusedWithoutOpeningAStream) {
  const std::vector<std::pair<SampleFormat, std::string>> refused{
      {SampleFormat::kI8, "i8"},         {SampleFormat::kI24, "i24"},
      {SampleFormat::kI64, "i64"},       {SampleFormat::kU8, "u8"},
      {SampleFormat::kU24, "u24"},       {SampleFormat::kU32, "u32"},
      {SampleFormat::kU64, "u64"},       {SampleFormat::kDsdU8, "dsdu8"},
      {SampleFormat::kDsdU16, "dsdu16"}, {SampleFormat::kDsdU32, "dsdu32"},
      {SampleFormat::kAlaw, "alaw"},     {SampleFormat::kUlaw, "ulaw"},
  };
  for (const auto& [format, name] : refused) {
    host.set_output(working_device("speakers", 2, 48000, format));
    auto device = host.default_output_device();
    auto result = open(*device, *device->default_output_config(), mixer, 0, "system audio",
                       status.callback(), timeline());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "system audio: unsupported sample format " + name);
  }
  EXPECT_TRUE(host.log().empty());
  EXPECT_TRUE(status.texts->empty());
  // The feeds and status callbacks of the refused opens are gone again.
  EXPECT_EQ(mixer.use_count(), 1);
}

TEST_F(DeviceInputTest, BuildAndStartFailuresCarryTheLayersTextAndLeaveNothingOpen) {
  auto device = working_device("mic", 1, 48000, SampleFormat::kI16);
  device.build_error = "Access denied";
  host.set_input(device);
  auto built = open_input();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "microphone: Access denied");
  EXPECT_EQ(host.log(), (std::vector<std::string>{"build mic"}));

  device.build_error.reset();
  device.play_error = "Device busy";
  host.set_input(device);
  auto started = open_input();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "microphone: Device busy");
  EXPECT_EQ(host.log(),
            (std::vector<std::string>{"build mic", "build mic", "play mic", "release mic"}));
  EXPECT_TRUE(host.stream_on("mic")->released());
  EXPECT_TRUE(status.texts->empty());
  EXPECT_EQ(mixer.use_count(), 1);
}

TEST_F(DeviceInputTest, StereoFortyEightKilohertzBlocksBecomeOneThirdAsManyMonoSamples) {
  host.set_input(working_device("mic", 2, 48000, SampleFormat::kF32));
  auto stream = open_input();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto scripted = host.stream_on("mic");
  std::vector<float> block(960);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = std::sin(static_cast<float>(i) * 0.01f);
  size_t before = 0;
  for (int n = 0; n < 10; ++n) {
    before = mixer->lock()->queued(1);
    ASSERT_TRUE(scripted->deliver(std::span<const float>(block)));
  }
  EXPECT_EQ(mixer->lock()->queued(1) - before, 160u);
  EXPECT_EQ(mixer->lock()->queued(1), 1600u);
}

TEST_F(DeviceInputTest, EmptyBlockAppendsNothing) {
  host.set_input(working_device("mic", 1, 16000, SampleFormat::kI16));
  auto stream = open_input();
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(host.stream_on("mic")->deliver(std::span<const int16_t>()));
  EXPECT_EQ(mixer->lock()->buffered(), 0u);
}

TEST_F(DeviceInputTest, StreamErrorsReachTheStatusCallbackAndTheStreamGoesOn) {
  host.set_input(working_device("mic", 1, 16000, SampleFormat::kI16));
  auto stream = open_input();
  ASSERT_TRUE(stream.has_value());
  auto scripted = host.stream_on("mic");
  ASSERT_TRUE(scripted->fail("Entity killed"));
  ASSERT_TRUE(scripted->fail("Connection terminated"));
  EXPECT_EQ(*status.texts, (std::vector<std::string>{"microphone: Entity killed",
                                                     "microphone: Connection terminated"}));
  EXPECT_FALSE(scripted->released());
  EXPECT_TRUE(scripted->deliver<int16_t>({100, 200}));
  EXPECT_EQ(mixer->lock()->queued(1), 2u);
}

// The first block of a stream lands at its real time on the recording's clock, however late
// it comes: silence fills the span before it, and the mix lag stays margin.
TEST_F(DeviceInputTest, AFirstBlockThatComesLateLandsAtItsRealTime) {
  using std::chrono::milliseconds;
  // 160 samples at 16000 Hz: 10 ms of audio, captured just before it arrives.
  const std::vector<float> block(160, 0.5f);
  for (milliseconds delay : {milliseconds(10), milliseconds(50), milliseconds(300),
                             milliseconds(350), milliseconds(1200), milliseconds(2000)}) {
    SCOPED_TRACE(delay.count());
    mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
    host.set_input(working_device("mic", 1, 16000, SampleFormat::kF32));
    auto stream = open_input();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    pull_as_capture_thread(delay);
    *now = origin + delay;
    ASSERT_TRUE(host.stream_on("mic")->deliver(std::span<const float>(block)));
    // Later blocks follow it directly.
    ASSERT_TRUE(host.stream_on("mic")->deliver(std::span<const float>(block)));

    uint64_t start = 0;
    std::vector<float> mix = rest_of_mix(&start);
    const uint64_t first = static_cast<uint64_t>(delay.count()) * 16 - block.size();
    ASSERT_EQ(start + mix.size(), first + 2 * block.size());
    for (size_t i = 0; i < mix.size(); ++i) {
      ASSERT_EQ(mix[i], start + i < first ? 0.0f : 0.5f) << "at mix position " << start + i;
    }
  }
}

// A queue that already reaches the block's time is left alone: nothing is dropped, and the
// block is not moved earlier than what came before it.
TEST_F(DeviceInputTest, AFirstBlockLongerThanTheTimeSinceTheStartIsNotCut) {
  host.set_input(working_device("mic", 1, 16000, SampleFormat::kF32));
  auto stream = open_input();
  ASSERT_TRUE(stream.has_value());
  *now = origin + std::chrono::milliseconds(5);  // 80 samples' time, 320 samples of audio
  ASSERT_TRUE(
      host.stream_on("mic")->deliver(std::span<const float>(std::vector<float>(320, 0.25f))));
  uint64_t start = 0;
  EXPECT_EQ(rest_of_mix(&start), std::vector<float>(320, 0.25f));
  EXPECT_EQ(start, 0u);
}

// After a loss the stream says so; the first block from a new connection lands at its real
// time (the gap is silence, and what came before keeps its place); and once the layer says the
// audio flows again the page is told once.
TEST_F(DeviceInputTest, ARestartAlignsTheNextBlockAndAResumeIsReportedOnce) {
  using std::chrono::milliseconds;
  struct Case {
    bool resumed;
    std::vector<std::string> texts;
    std::vector<bool> delivering;
  };
  const std::vector<Case> cases{
      {true,
       {"microphone: Entity killed", "microphone: recording again from USB headset"},
       {false, true}},
      // Audio from the new connection that has not yet flowed steadily: nothing to tell.
      {false, {"microphone: Entity killed"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resumed);
    mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
    status.texts->clear();
    delivering.clear();
    *now = origin;
    host.set_input(working_device("mic", 1, 16000, SampleFormat::kF32));
    auto stream = open_input();
    ASSERT_TRUE(stream.has_value());
    auto scripted = host.stream_on("mic");
    *now = origin + milliseconds(100);
    ASSERT_TRUE(scripted->deliver(std::span<const float>(std::vector<float>(1600, 0.5f))));
    ASSERT_TRUE(scripted->fail("Entity killed"));
    const std::vector<float> early = pull_as_capture_thread(milliseconds(1500));
    *now = origin + milliseconds(1500);
    ASSERT_TRUE(scripted->restart("USB headset"));
    ASSERT_TRUE(scripted->deliver(std::span<const float>(std::vector<float>(160, 0.25f))));
    if (c.resumed) {
      ASSERT_TRUE(scripted->resume("USB headset"));
    }
    EXPECT_EQ(*status.texts, c.texts);
    EXPECT_EQ(delivering, c.delivering);

    // The mix: the first block's 100 ms, silence, then the new block ending at 1.5 s.
    uint64_t start = 0;
    std::vector<float> mix = early;
    std::vector<float> rest = rest_of_mix(&start);
    ASSERT_EQ(start, early.size());
    mix.insert(mix.end(), rest.begin(), rest.end());
    const size_t end = 1500 * 16;
    ASSERT_EQ(mix.size(), end);
    for (size_t i = 0; i < end; ++i) {
      const float expected = i < 1600 ? 0.5f : i < end - 160 ? 0.0f : 0.25f;
      ASSERT_EQ(mix[i], expected) << "at mix position " << i;
    }
  }
}

TEST_F(DeviceInputTest, ReleasingTheStreamStopsDeliveryAndLetsGoOfTheMixer) {
  host.set_input(working_device("mic", 1, 16000, SampleFormat::kI16));
  auto stream = open_input();
  ASSERT_TRUE(stream.has_value());
  auto scripted = host.stream_on("mic");
  EXPECT_EQ(mixer.use_count(), 2);
  stream->reset();
  EXPECT_TRUE(scripted->released());
  EXPECT_FALSE(scripted->deliver<int16_t>({1, 2, 3}));
  EXPECT_FALSE(scripted->fail("late"));
  EXPECT_EQ(mixer->lock()->buffered(), 0u);
  EXPECT_EQ(mixer.use_count(), 1);
  EXPECT_TRUE(status.texts->empty());
}

}  // namespace
}  // namespace lumarelle::capture::device_input
