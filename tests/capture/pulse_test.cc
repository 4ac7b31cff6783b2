// Capture through the real audio device layer, against the sound server that the test script
// starts (LUMARELLE_TEST_PULSE=1): "ci_out" is the default sink, whose monitor is system
// audio, and "ci_mic" the default source, fed through the sink "ci_micfeed". Tests that need
// a server without a sink, or one they may kill, start a private one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/pulse_support.h"
#include "mixer/mixer.h"

namespace lumarelle::capture {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using testing::TonePlayer;

// Collects status texts from any thread.
class StatusLog {
 public:
  StatusCallback callback() {
    return std::make_shared<std::function<void(std::string)>>([this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
    });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Waits up to `limit` for `count` texts.
  std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (texts().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return texts();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("LUMARELLE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "needs the test sound server (LUMARELLE_TEST_PULSE)";
    }
  }

  // What the capture thread does every cycle: mix out everything queued, and the labels.
  std::pair<std::vector<float>, std::string> pull() {
    auto m = mixer->lock();
    std::vector<float> mix = m->pull_until(m->produced() + m->buffered());
    return {std::move(mix), std::exchange(m->labels, {})};
  }

  // A null sink renders (and its monitor delivers) in large blocks until some client asks for
  // a short latency: silent low-latency players on both sinks keep the data flowing.
  void keep_sinks_running() {
    system_keepalive.emplace("ci_out", 2, 0.0, 0.0);
    mic_keepalive.emplace("ci_micfeed", 1, 0.0, 0.0);
  }

  // Waits until `done` holds for the Mixer; the ceiling is generous, for a loaded machine.
  bool wait_for_mixer(const std::function<bool(const Mixer&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(*mixer->lock())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until both sources deliver, mixing out what arrives meanwhile.
  bool wait_until_both_deliver() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      {
        auto m = mixer->lock();
        if (m->queued(0) > 0 && m->queued(1) > 0) break;
      }
      pull();
    }
    std::this_thread::sleep_for(200ms);
    pull();
    auto m = mixer->lock();
    return m->produced() > 0;
  }

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status;
  std::optional<TonePlayer> system_keepalive;
  std::optional<TonePlayer> mic_keepalive;
};

TEST_F(PulseCaptureTest, SourcesArriveInTheirOwnQueuesAndLabelTheFrames) {
  keep_sinks_running();
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->second, (std::vector<std::string>{"system", "microphone"}));
  ASSERT_TRUE(wait_until_both_deliver());

  struct Phase {
    const char* name;
    bool system;
    bool microphone;
    char label;
  };
  const Phase phases[] = {
      {"system audio", true, false, 's'},
      {"microphone", false, true, 'm'},
      {"both", true, true, 'b'},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    // System audio: a 1000 Hz tone at half scale; microphone: 440 Hz at half scale.
    std::optional<TonePlayer> system_tone;
    std::optional<TonePlayer> mic_tone;
    if (phase.system) system_tone.emplace("ci_out", 2, 1000.0, 0.5);
    if (phase.microphone) mic_tone.emplace("ci_micfeed", 1, 440.0, 0.5);
    std::this_thread::sleep_for(500ms);
    pull();  // what arrived while the players started
    size_t queued_before[2];
    {
      auto m = mixer->lock();
      queued_before[0] = m->queued(0);
      queued_before[1] = m->queued(1);
    }
    // About 1.2 s of 16000 Hz audio from each playing source.
    EXPECT_TRUE(wait_for_mixer([&](const Mixer& m) {
      return (!phase.system || m.queued(0) - queued_before[0] > 19200) &&
             (!phase.microphone || m.queued(1) - queued_before[1] > 19200);
    }));
    size_t queued_after[2];
    {
      auto m = mixer->lock();
      queued_after[0] = m->queued(0);
      queued_after[1] = m->queued(1);
    }
    auto [mix, labels] = pull();
    if (system_tone) {
      ASSERT_EQ(system_tone->error(), "");
    }
    if (mic_tone) {
      ASSERT_EQ(mic_tone->error(), "");
    }

    if (phase.system) {
      EXPECT_GT(queued_after[0] - queued_before[0], 19200u);
    }
    if (phase.microphone) {
      EXPECT_GT(queued_after[1] - queued_before[1], 19200u);
    }
    ASSERT_GT(mix.size(), 16000u);
    ASSERT_GE(labels.size(), 10u);
    EXPECT_GE(testing::share(labels, phase.label), 0.9) << labels;
    // Leave out the edges, where one source may have run ahead of the other.
    std::span<const float> middle(mix.data() + 1600, mix.size() - 3200);
    if (phase.system != phase.microphone) {
      double expected_frequency = phase.system ? 1000.0 : 440.0;
      EXPECT_NEAR(testing::frequency(middle), expected_frequency, expected_frequency * 0.02);
      EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.04);
    }
  }
  EXPECT_TRUE(status.texts().empty());
}

TEST_F(PulseCaptureTest, ReleasingTheHandleStopsBothStreams) {
  keep_sinks_running();
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait_until_both_deliver());
  TonePlayer system_tone("ci_out", 2, 1000.0, 0.5);
  TonePlayer mic_tone("ci_micfeed", 1, 440.0, 0.5);
  EXPECT_TRUE(wait_for_mixer([](const Mixer& m) { return m.queued(0) > 0 && m.queued(1) > 0; }));
  { auto handle = std::move(started->first); }
  // Once the release has returned, no callback runs and no feed holds the Mixer.
  size_t queued[2];
  {
    auto m = mixer->lock();
    queued[0] = m->queued(0);
    queued[1] = m->queued(1);
  }
  EXPECT_EQ(mixer.use_count(), 1);
  std::this_thread::sleep_for(400ms);
  auto m = mixer->lock();
  EXPECT_EQ(m->queued(0), queued[0]);
  EXPECT_EQ(m->queued(1), queued[1]);
  EXPECT_TRUE(status.texts().empty());
}

TEST_F(PulseCaptureTest, CapabilitiesReportTheDefaultDevices) {
  EXPECT_EQ(capabilities(),
            (Capabilities{"linux", true, true, "not_required", "unknown", "0.1.0"}));
  EXPECT_EQ(request_permissions(), capabilities());
}

// A server with a microphone (a sine source) and no sink at all.
std::vector<std::string> microphone_only_config() {
  return {
      "load-module module-native-protocol-unix auth-anonymous=1",
      "load-module module-sine-source source_name=ci_mic rate=48000 frequency=440",
      "set-default-source ci_mic",
  };
}

TEST_F(PulseCaptureTest, WithoutAnOutputDeviceOnlyTheMicrophoneRecords) {
  PrivateSoundServer server(microphone_only_config());
  ASSERT_TRUE(server.running());
  Capabilities caps = capabilities();
  EXPECT_FALSE(caps.system_audio);
  EXPECT_TRUE(caps.microphone);

  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->second, (std::vector<std::string>{"microphone"}));
  EXPECT_EQ(
      status.texts(),
      (std::vector<std::string>{"Recording only microphone: system audio: no output device"}));
  EXPECT_TRUE(wait_for_mixer([](const Mixer& m) { return m.queued(1) > 16000; }));
  EXPECT_EQ(mixer->lock()->queued(0), 0u);
  auto [mix, labels] = pull();
  EXPECT_NEAR(testing::frequency(mix), 440.0, 440.0 * 0.02);
  EXPECT_GE(testing::share(labels, 'm'), 0.9) << labels;
}

TEST_F(PulseCaptureTest, WithoutACaptureDeviceOnlySystemAudioRecords) {
  // The server's default source is then the sink's monitor, which is no microphone.
  PrivateSoundServer server({
      "load-module module-native-protocol-unix auth-anonymous=1",
      "load-module module-null-sink sink_name=ci_out rate=48000 channels=2",
      "set-default-sink ci_out",
  });
  ASSERT_TRUE(server.running());
  EXPECT_EQ(capabilities(),
            (Capabilities{"linux", true, false, "not_required", "unknown", "0.1.0"}));
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->second, (std::vector<std::string>{"system"}));
  EXPECT_EQ(status.texts(),
            (std::vector<std::string>{"Recording only system: microphone: no input device"}));
}

TEST_F(PulseCaptureTest, AnOutputDeviceInAnUnsupportedFormatIsRefused) {
  if (testing::on_pipewire()) {
    GTEST_SKIP() << "pipewire-pulse makes every null sink float32le: no device in an "
                    "unsupported format to record from";
  }
  PrivateSoundServer server({
      "load-module module-native-protocol-unix auth-anonymous=1",
      "load-module module-null-sink sink_name=ci_out rate=8000 channels=1 format=u8",
      "load-module module-sine-source source_name=ci_mic rate=48000 frequency=440",
      "set-default-sink ci_out",
      "set-default-source ci_mic",
  });
  ASSERT_TRUE(server.running());
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->second, (std::vector<std::string>{"microphone"}));
  EXPECT_EQ(status.texts(),
            (std::vector<std::string>{"Recording only microphone: system audio: unsupported sample "
                                      "format u8"}));
}

TEST_F(PulseCaptureTest, WithoutAnyDeviceTheStartFails) {
  PrivateSoundServer server({"load-module module-native-protocol-unix auth-anonymous=1"});
  ASSERT_TRUE(server.running());
  auto started = (*factory())(mixer, status.callback());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "system audio: no output device; microphone: no input device");
  EXPECT_TRUE(status.texts().empty());
  EXPECT_EQ(mixer.use_count(), 1);
}

TEST_F(PulseCaptureTest, LosingTheServerReachesTheStatusCallback) {
  PrivateSoundServer server(testing::standard_config());
  ASSERT_TRUE(server.running());
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(started->second.size(), 2u);
  std::this_thread::sleep_for(300ms);

  server.kill();
  std::vector<std::string> texts = status.wait_for(2, 20000ms);
  ASSERT_EQ(texts.size(), 2u);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "microphone: Connection terminated");
  EXPECT_EQ(texts[1], "system audio: Connection terminated");

  // The streams stay until released, deliver nothing more, and release cleanly.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status.texts().size(), 2u);
  { auto handle = std::move(started->first); }
  EXPECT_EQ(mixer.use_count(), 1);
  pull();
}

TEST_F(PulseCaptureTest, LosingTheDevicesReachesTheStatusCallback) {
  PrivateSoundServer server(testing::standard_config());
  ASSERT_TRUE(server.running());
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(started->second.size(), 2u);
  std::this_thread::sleep_for(300ms);

  // Both sinks go, and with them their monitors and the microphone built on one of them.
  ASSERT_EQ(std::system("pactl unload-module module-remap-source"), 0);
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  std::vector<std::string> texts = status.wait_for(2, 20000ms);
  ASSERT_EQ(texts.size(), 2u);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "microphone: Entity killed");
  EXPECT_EQ(texts[1], "system audio: Entity killed");
  { auto handle = std::move(started->first); }
  EXPECT_EQ(mixer.use_count(), 1);
}

}  // namespace
}  // namespace lumarelle::capture
