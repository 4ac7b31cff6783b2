// Capture through the real audio device layer, against the sound server that the test script
// starts (LUMARELLE_TEST_PULSE=1): "ci_out" is the default sink, whose monitor is system
// audio, and "ci_mic" the default source, fed through the sink "ci_micfeed". Tests that need
// a server without a sink, or one they may kill, start a private one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "capture/tone_analysis.h"
#include "mixer/mixer.h"

namespace lumarelle::capture {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using testing::ServerTone;
using testing::StatusLog;
using testing::TonePlayer;
using testing::ToneTrace;
using testing::trace_tone;

// The test tones: system audio (sink "ci_out") and the microphone (fed through "ci_micfeed").
// Whole hertz for the server's sine generator, and prime, so that no usual block length (10,
// 25, 50, 150 ms) holds a whole number of periods: a dropped block always moves the phase.
constexpr unsigned kSystemHz = 437;
constexpr unsigned kMicrophoneHz = 661;
constexpr double kToneLevel = 0.5;  // the server's sine generator's amplitude

// Checks that one source's samples hold the tone at `frequency`, continuous from its first
// window to the end, and not the other test tone. Returns the trace.
// `level` is the tone's amplitude, when known.
ToneTrace expect_continuous_tone(const std::vector<float>& samples, double frequency,
                                 double other_frequency,
                                 std::optional<double> level = kToneLevel) {
  ToneTrace trace = trace_tone(samples, frequency);
  EXPECT_TRUE(trace.continuous_to_the_end()) << frequency << " Hz: " << trace.describe();
  if (level) {
    EXPECT_NEAR(trace.steady_level, *level, 0.1) << trace.describe();
  }
  EXPECT_LT(testing::tone_level(samples, other_frequency), 0.05 * kToneLevel)
      << other_frequency << " Hz is there too";
  return trace;
}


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

  // Both sources' queued samples.
  std::array<std::vector<float>, 2> queues() {
    auto m = mixer->lock();
    return {m->queued_samples(0), m->queued_samples(1)};
  }

  // Waits until the newest samples of both sources meet `done`, which sees the last 100 ms of
  // a source's queue, or all of it when it holds less.
  bool wait_for_tails(const std::function<bool(size_t, std::span<const float>)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto q = queues();
      bool all = true;
      for (size_t i = 0; i < 2; ++i) {
        std::span<const float> tail(q[i]);
        if (tail.size() > kTail) tail = tail.last(kTail);
        if (!done(i, tail)) all = false;
      }
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the newest 100 ms of every source that `wanted` marks are its tone, without a
  // break (the other sources may hold anything).
  bool wait_for_tones(std::array<bool, 2> wanted) {
    return wait_for_tails([&](size_t i, std::span<const float> tail) {
      if (!wanted[i]) return true;
      const ToneTrace trace = trace_tone(tail, i == 0 ? kSystemHz : kMicrophoneHz);
      return tail.size() == kTail && trace.continuous_to_the_end() && trace.onset == 0.0;
    });
  }

  // Waits until the newest 100 ms of both sources are silent: what earlier tones left in
  // flight has arrived.
  bool wait_for_quiet() {
    return wait_for_tails([](size_t, std::span<const float> tail) {
      return tail.size() == kTail && testing::rms(tail) < 0.001;
    });
  }

  static constexpr size_t kTail = 1600;

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status;
  std::optional<TonePlayer> system_keepalive;
  std::optional<TonePlayer> mic_keepalive;
};

TEST_F(PulseCaptureTest, SourcesArriveInTheirOwnQueuesAndLabelTheFrames) {
  if (testing::on_pipewire()) {
    GTEST_SKIP() << "PipeWire's service has no server-side sine generator, and a tone a client "
                    "plays can gap on a busy machine, which this exact continuity check cannot "
                    "tell from a capture fault";
  }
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
    // The tones of the phase before have gone; start from silence.
    ASSERT_TRUE(wait_for_quiet());
    pull();
    std::optional<ServerTone> system_tone;
    std::optional<ServerTone> mic_tone;
    if (phase.system) system_tone.emplace("ci_out", kSystemHz);
    if (phase.microphone) mic_tone.emplace("ci_micfeed", kMicrophoneHz);
    ASSERT_TRUE(!system_tone || system_tone->loaded());
    ASSERT_TRUE(!mic_tone || mic_tone->loaded());
    // Once each tone has come through, mix out everything before it: from here on each playing
    // source's queue holds its tone from the first sample, the others silence.
    ASSERT_TRUE(wait_for_tones({phase.system, phase.microphone}));
    pull();
    // About 1.2 s of 16000 Hz audio from each playing source.
    ASSERT_TRUE(wait_for_mixer([&](const Mixer& m) {
      return (!phase.system || m.queued(0) > 19200) && (!phase.microphone || m.queued(1) > 19200);
    }));
    const auto q = queues();

    // Each source holds its own tone and only that: continuous through all of its samples
    // (not just as many samples), or silence when it does not play.
    if (phase.system) {
      ToneTrace trace = expect_continuous_tone(q[0], kSystemHz, kMicrophoneHz);
      EXPECT_EQ(trace.onset, 0.0);
    } else {
      EXPECT_LT(testing::rms(q[0]), 0.001);
    }
    if (phase.microphone) {
      ToneTrace trace = expect_continuous_tone(q[1], kMicrophoneHz, kSystemHz);
      EXPECT_EQ(trace.onset, 0.0);
    } else {
      EXPECT_LT(testing::rms(q[1]), 0.001);
    }

    auto [mix, labels] = pull();
    ASSERT_GT(mix.size(), 19200u);
    ASSERT_GE(labels.size(), 10u);
    EXPECT_GE(testing::share(labels, phase.label), 0.9) << labels;
    // The mix holds the tones that play (the other test tone leaks into a window at about 3 %).
    EXPECT_NEAR(testing::tone_level(mix, kSystemHz), phase.system ? kToneLevel : 0.0, 0.05);
    EXPECT_NEAR(testing::tone_level(mix, kMicrophoneHz), phase.microphone ? kToneLevel : 0.0, 0.05);
  }
  EXPECT_TRUE(status.texts().empty());
}

TEST_F(PulseCaptureTest, ReleasingTheHandleStopsBothStreams) {
  keep_sinks_running();
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait_until_both_deliver());
  ServerTone system_tone("ci_out", kSystemHz);
  ServerTone mic_tone("ci_micfeed", kMicrophoneHz);
  EXPECT_TRUE(wait_for_tones({true, true}));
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

// A release takes in the audio in flight: the recording keeps everything the server sent
// before it. System audio plays a burst of known length, and the handle is released as soon as
// the burst's end has been sent (a recording of the same monitor sees it arrive), mostly before
// the capture's own round has taken it in; the microphone's tone plays on through the release.
// Two recordings, as a release that happens to come just after a round would lose nothing even
// without that intake.
TEST_F(PulseCaptureTest, ReleasingTheHandleKeepsTheAudioInFlight) {
  if (testing::on_pipewire()) {
    GTEST_SKIP() << "PipeWire's service has no server-side sine generator, and a tone a client "
                    "plays can gap on a busy machine, which this exact continuity check cannot "
                    "tell from a capture fault";
  }
  keep_sinks_running();
  ServerTone mic_tone("ci_micfeed", kMicrophoneHz);
  ASSERT_TRUE(mic_tone.loaded());
  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
    auto started = (*factory())(mixer, status.callback());
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(wait_until_both_deliver());
    ASSERT_TRUE(wait_for_tones({false, true}));

    constexpr size_t kBurstFrames = 28800;  // 0.6 s at 48000 Hz: 9600 samples at 16000 Hz
    // The burst starts from phase 0: its second frame is the first above this.
    testing::BurstWatch watch("ci_out.monitor", kBurstFrames, 0.02f);
    std::string burst_error;
    std::thread player([&burst_error] {
      burst_error = testing::play_burst("ci_out", 2, kSystemHz, kToneLevel, kBurstFrames);
    });
    const bool ended = watch.wait_for_end(20000ms);
    { auto handle = std::move(started->first); }
    player.join();
    ASSERT_TRUE(ended) << watch.error();
    ASSERT_EQ(burst_error, "");
    const auto q = queues();

    // System audio: the whole burst, to its last sample. The recording may end right there:
    // silence after it shows where the tone stops.
    std::vector<float> padded = q[0];
    padded.resize(padded.size() + 2 * testing::kToneWindow, 0.0f);
    const ToneTrace system = trace_tone(padded, kSystemHz);
    ASSERT_TRUE(system.first.has_value()) << system.describe();
    EXPECT_NEAR(system.end - system.onset, kBurstFrames / 3.0, 40.0) << system.describe();
    // And continuous, up to a window before its end, where the burst stops abruptly.
    const size_t before_end = std::min(
        q[0].size(), static_cast<size_t>(std::max(0.0, system.end - testing::kToneWindow)));
    const ToneTrace burst = trace_tone(std::span(q[0]).first(before_end), kSystemHz);
    EXPECT_TRUE(burst.continuous_to_the_end()) << burst.describe();
    // The microphone: its tone, continuous up to the release.
    expect_continuous_tone(q[1], kMicrophoneHz, kSystemHz);
  }
  EXPECT_TRUE(status.texts().empty());
}

TEST_F(PulseCaptureTest, CapabilitiesReportTheDefaultDevices) {
  EXPECT_EQ(capabilities(),
            (Capabilities{"linux", true, true, "not_required", "unknown", "0.1.0"}));
  EXPECT_EQ(request_permissions(), capabilities());
}

// A server with a microphone (a sine source) and no sink at all. PipeWire's service has no sine
// source: the session script stands a test-signal node in for it, which plays 440 Hz at a
// level of its own.
std::vector<std::string> microphone_only_config() {
  return {
      "load-module module-native-protocol-unix auth-anonymous=1",
      "load-module module-sine-source source_name=ci_mic rate=48000 frequency=" +
          std::to_string(testing::on_pipewire() ? 440 : kMicrophoneHz),
      "set-default-source ci_mic",
  };
}

TEST_F(PulseCaptureTest, WithoutAnOutputDeviceOnlyTheMicrophoneRecords) {
  PrivateSoundServer server(microphone_only_config());
  ASSERT_TRUE(server.running());
  const double mic_hz = testing::on_pipewire() ? 440 : kMicrophoneHz;
  const std::optional<double> mic_level =
      testing::on_pipewire() ? std::nullopt : std::optional<double>(kToneLevel);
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
  // No other tone plays here; on PipeWire the 440 Hz tone lies too close to the system tone
  // to tell them apart, so the microphone's own test tone stands in.
  expect_continuous_tone(queues()[1], mic_hz, testing::on_pipewire() ? kMicrophoneHz : kSystemHz,
                         mic_level);
  auto [mix, labels] = pull();
  EXPECT_NEAR(testing::frequency(mix), mic_hz, mic_hz * 0.02);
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
