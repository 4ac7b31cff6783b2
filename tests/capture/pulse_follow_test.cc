// Recording follows the default devices, against a real sound server of the test's own: each
// case starts a recording, changes the server's devices as a person plugging headphones or a
// headset in or out would, and checks which tone each source records before and after, what
// the status callback was told, and which sources the handle lists. The same for a sound server
// that restarts or goes away for a while, a device that fails right after every reconnection,
// a default that changes between the probe and the start, and a default that keeps changing
// while the stream for it is still being set up.
//
// Tones: 440 Hz plays on sink "out_a" ("Speakers"), 550 Hz on sink "out_b" ("Headphones");
// the microphones are pipe sources fed in real time: "mic_a" at 660 Hz and "mic_b" at 880 Hz.
// (A pipe source needs no sink, so removing the sinks leaves no other one behind, and both
// PulseAudio and PipeWire's service offer it.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/device_input.h"
#include "capture/pulse_support.h"
#include "mixer/mixer.h"
#include "platform/audio_device/audio_device.h"
#include "support/pulse_proxy.h"
#include "support/pulse_view.h"

namespace lumarelle::capture {
namespace {

using namespace std::chrono_literals;
using testing::PipeTone;
using testing::PrivateSoundServer;
using testing::StatusLog;
using testing::TonePlayer;
using Names = std::vector<std::string>;

constexpr double kRate = 16000.0;
constexpr size_t kWindow = 1600;  // 100 ms: every tone here is a whole number of periods

// The amplitude of `frequency` in a window of the mix (a single-bin DFT).
double amplitude(const float* samples, size_t n, double frequency) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

// Pulls the mix as the recording's capture thread does (up to 300 ms behind the clock) and
// keeps it.
class MixRecorder {
 public:
  // `t0`: the recording's clock origin (taken before the capture starts, so that positions
  // here are never earlier than the capture's own).
  explicit MixRecorder(SharedMixer mixer,
                       std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now())
      : mixer_(std::move(mixer)), t0_(t0) {
    thread_ = std::thread([this] { run(); });
  }
  ~MixRecorder() {
    stop_.store(true);
    thread_.join();
  }

  // The mix position now being reached: what comes after was captured from here on.
  size_t mark() {
    std::lock_guard lock(mu_);
    return mix_.size();
  }
  // Whether every window of [from, to) is free of all of `tones` (waits for the mix to reach
  // `to`).
  bool absent_throughout(size_t from, size_t to, const std::set<double>& tones) {
    if (!wait_for_length(to)) return false;
    std::lock_guard lock(mu_);
    for (size_t w = from; w + kWindow <= to; w += kWindow) {
      if (!tones_in(w, tones).empty()) {
        dump(from, tones);
        return false;
      }
    }
    return true;
  }

  // Waits (with a generous ceiling) until the last 100 ms window after `from` holds exactly
  // the tones in `present` among `watched`; returns the position of the first such window.
  std::optional<size_t> wait_for(size_t from, const std::set<double>& present,
                                 const std::set<double>& watched) {
    const auto deadline = Clock::now() + 20s;
    size_t next = from;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock(mu_);
      for (; next + kWindow <= mix_.size(); next += kWindow) {
        if (tones_in(next, watched) == present) return next;
      }
    }
    std::lock_guard lock(mu_);
    dump(from, watched);
    return std::nullopt;
  }

  // Whether every window of [from, to) holds all of `tones` (waits for the mix to reach `to`).
  bool present_throughout(size_t from, size_t to, const std::set<double>& tones) {
    if (!wait_for_length(to)) return false;
    std::lock_guard lock(mu_);
    for (size_t w = from; w + kWindow <= to; w += kWindow) {
      if (tones_in(w, tones) != tones) {
        dump(from, tones);
        return false;
      }
    }
    return true;
  }

  // How long none of `tones` sounds in [from, to), in 20 ms steps: what a switch between
  // devices playing them costs.
  int silent_ms(size_t from, size_t to, const std::set<double>& tones) {
    constexpr size_t kStep = 320;
    if (!wait_for_length(to)) return -1;
    std::lock_guard lock(mu_);
    int ms = 0;
    for (size_t w = from; w + kStep <= to; w += kStep) {
      double level = 0.0;
      for (double f : tones)
        level += amplitude(mix_.data() + w, kStep, f);
      if (level < 0.05) ms += 20;
    }
    return ms;
  }

  // How many of the `count` windows from `from` on hold all of `tones` (waits for the mix).
  size_t windows_with(size_t from, size_t count, const std::set<double>& tones) {
    if (!wait_for_length(from + count * kWindow)) return 0;
    std::lock_guard lock(mu_);
    size_t with = 0;
    for (size_t i = 0; i < count; ++i) {
      if (tones_in(from + i * kWindow, tones) == tones) ++with;
    }
    if (with < count) dump(from, tones);
    return with;
  }

  // The watched tones audible in every window of [from, from + length), or nullopt when the
  // windows differ or the mix is not that long yet (waits for it).
  std::optional<std::set<double>> steady_tones(size_t from, size_t length,
                                               const std::set<double>& watched) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (mix_.size() >= from + length) {
          std::optional<std::set<double>> tones;
          for (size_t w = from; w + kWindow <= from + length; w += kWindow) {
            std::set<double> here = tones_in(w, watched);
            if (tones && *tones != here) {
              dump(from, watched);
              return std::nullopt;
            }
            tones = here;
          }
          return tones;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool wait_for_length(size_t length) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (mix_.size() >= length) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Lock held: prints every window's tone levels from `from` on, for a failure's message.
  void dump(size_t from, const std::set<double>& watched) const {
    for (size_t w = from; w + kWindow <= mix_.size(); w += kWindow) {
      std::fprintf(stderr, "window at %zu:", w);
      for (double f : watched)
        std::fprintf(stderr, " %g Hz %.3f", f, amplitude(mix_.data() + w, kWindow, f));
      std::fprintf(stderr, "\n");
    }
  }

  // Lock held.
  std::set<double> tones_in(size_t at, const std::set<double>& watched) const {
    std::set<double> tones;
    for (double f : watched) {
      if (amplitude(mix_.data() + at, kWindow, f) > 0.05) tones.insert(f);
    }
    return tones;
  }

  void run() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(50ms);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_);
      const int64_t behind = std::max<int64_t>(0, ms.count() - 300);
      std::vector<float> mix;
      {
        auto m = mixer_->lock();
        mix = m->pull_until(static_cast<uint64_t>(behind) * 16);
        m->labels.clear();
      }
      std::lock_guard lock(mu_);
      mix_.insert(mix_.end(), mix.begin(), mix.end());
    }
  }

  SharedMixer mixer_;
  const Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<float> mix_;  // guarded by mu_
  std::thread thread_;
};

void pactl(const std::string& args) {
  const std::string command = "pactl " + args + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Unloads the module whose arguments name `device` (sink_name= or source_name=).
void unload(const std::string& device) {
  const std::string command =
      "pactl unload-module \"$(pactl list short modules | grep -E '(sink|source)_name=" + device +
      "( |$)' | cut -f1)\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

const std::string kSinkA =
    "module-null-sink sink_name=out_a rate=48000 channels=2 "
    "sink_properties=device.description=Speakers";
const std::string kSinkB =
    "module-null-sink sink_name=out_b rate=48000 channels=2 "
    "sink_properties=device.description=Headphones";
// "{dir}" stands for the test's own directory, where the pipes are.
const std::string kMicA =
    "module-pipe-source source_name=mic_a file={dir}/mic_a format=s16le rate=48000 channels=1 "
    "source_properties=device.description=Headset";
const std::string kMicB =
    "module-pipe-source source_name=mic_b file={dir}/mic_b format=s16le rate=48000 channels=1 "
    "source_properties=device.description=Webcam";

// PulseAudio's placeholder sink comes with this module.
const std::string kPlaceholderModule = "module-always-sink";

std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  return text;
}

// What a case's changes act on: the players on the sinks, and the pipes' directory.
struct World {
  std::map<std::string, std::optional<TonePlayer>> players;
  std::string dir;
};

// One step of a case: what changes, then which tones the recording holds and which it must
// not hold (a tone in neither may be there or not: a server may move a player to the new
// default sink with the recording), and whether each source delivers at all.
struct Step {
  std::function<void(World&)> change;
  std::set<double> tones;
  std::set<double> absent;
  bool system = true;
  bool microphone = true;
  // Tones of the source the change leaves alone: present in every window through the change.
  std::set<double> through = {};
};

struct Case {
  std::string name;
  Names devices;  // modules loaded besides the protocol, before the defaults are set
  std::vector<Step> steps;
  // The status texts the case may cause, in order; a case whose change may reach the stream
  // either as a loss and a resume or as a switch allows both.
  std::vector<Names> texts;
  Names sources;  // listed by the handle at the end
};

// Test names show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// A case against the test's own sound server, with a directory of its own for the pipes of
// the microphones.
template <class Param>
class PulseServerTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::getenv("LUMARELLE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "needs the test sound server (LUMARELLE_TEST_PULSE)";
    }
    char pattern[] = "/tmp/lumarelle-follow.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;  // the pipes of the microphones
};

class PulseFollowTest : public PulseServerTest<Case> {};

TEST_P(PulseFollowTest, RecordsTheDefaultDevicesThroughTheChange) {
  const Case& c = GetParam();
  Names config{"load-module module-native-protocol-unix auth-anonymous=1"};
  for (const std::string& device : c.devices) {
    // PipeWire's session manager offers its placeholder sink by itself.
    if (device == kPlaceholderModule && testing::on_pipewire()) continue;
    config.push_back("load-module " + device);
  }
  config.push_back("set-default-sink out_a");
  config.push_back("set-default-source mic_a");
  for (std::string& line : config)
    line = with_dir(line, dir_);
  PrivateSoundServer server(config);
  ASSERT_TRUE(server.running());
  PipeTone mic_a(dir_ + "/mic_a", 660.0);
  PipeTone mic_b(dir_ + "/mic_b", 880.0);

  // Players: a tone on every sink there is.
  World world;
  world.dir = dir_;
  world.players["out_a"].emplace("out_a", 2, 440.0, 0.3);
  if (std::find(c.devices.begin(), c.devices.end(), kSinkB) != c.devices.end()) {
    world.players["out_b"].emplace("out_b", 2, 550.0, 0.3);
  }

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status(mixer);
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(started->second, (Names{"system", "microphone"}));
  MixRecorder recorder(mixer);

  // Before: the first devices' tones.
  auto before = recorder.wait_for(0, {440, 660}, {440, 550, 660, 880});
  ASSERT_TRUE(before) << "the first devices' tones never arrived";

  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = c.steps[i];
    const size_t from = recorder.mark();
    step.change(world);
    const std::set<double>& expected = step.tones;
    std::set<double> watched = step.tones;
    watched.insert(step.absent.begin(), step.absent.end());
    auto after = recorder.wait_for(from, expected, watched);
    ASSERT_TRUE(after) << "the recording never changed to the expected tones";
    // A source whose device went away reports it.
    for (const auto& [stops, label] : {std::pair{!step.system, "system audio: Entity killed"},
                                       std::pair{!step.microphone, "microphone: Entity killed"}}) {
      if (stops) {
        ASSERT_TRUE(status.wait_for_text(label, 20s)) << label;
      }
    }
    // From there on it stays so: no old device's audio comes back, none is doubled.
    auto steady = recorder.steady_tones(*after, 10 * kWindow, watched);
    ASSERT_TRUE(steady) << "the tones changed again after the switch"
                        << ::testing::PrintToString(status.texts());
    EXPECT_EQ(*steady, expected);
    // A source with no device delivers nothing at all: no monitor stands in for it.
    const size_t settled = *after + 10 * kWindow;
    // The other source goes on undisturbed.
    EXPECT_TRUE(recorder.present_throughout(from, settled, step.through));
    if (step.system && step.microphone) {
      // What the switch cost the source that changed device, for the record.
      const std::set<double> changed =
          step.through.contains(660) ? std::set<double>{440, 550} : std::set<double>{660, 880};
      std::printf("switch gap: %d ms\n", recorder.silent_ms(from, settled, changed));
    }
    // ... and appends nothing from its reported loss on (what it delivered before may still
    // wait out the mix lag; the device may have sent silence between the player's end and its
    // removal).
    if (!step.system) {
      EXPECT_EQ(status.appended_since("system audio: Entity killed", 0), 0u);
    }
    if (!step.microphone) {
      EXPECT_EQ(status.appended_since("microphone: Entity killed", 1), 0u);
    }
  }

  // The texts, once each, in one of the allowed orders (a resume is told once the audio has
  // flowed for a moment: wait for it).
  auto allowed = [&](const Names& texts) {
    for (const Names& t : c.texts) {
      if (texts.size() != t.size()) continue;
      bool same = true;
      for (size_t i = 0; i < t.size(); ++i)
        same = same && texts[i].starts_with(t[i]);
      if (same) return true;
    }
    return false;
  };
  const auto texts_deadline = std::chrono::steady_clock::now() + 10s;
  while (!allowed(status.texts()) && std::chrono::steady_clock::now() < texts_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(allowed(status.texts())) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(started->first.sources()->delivering(), c.sources);
}

// Removes a sink. A player's stream would be moved to the next sink with it: the player stops
// first, as one whose device went away would.
void remove_sink(World& world, const std::string& sink) {
  world.players[sink].reset();
  unload(sink);
}

const Names kLossAndResume{"system audio: Entity killed",
                           "system audio: recording again from Headphones"};

INSTANTIATE_TEST_SUITE_P(
    Changes, PulseFollowTest,
    ::testing::Values(
        Case{"DefaultSinkSwitched",
             {kSinkA, kSinkB, kMicA},
             {{[](World&) { pactl("set-default-sink out_b"); },
               {550, 660},
               {880},
               true,
               true,
               {660}}},
             {{}},
             {"system", "microphone"}},
        Case{"DefaultSinkRemovedAnotherLeft",
             {kSinkA, kSinkB, kMicA},
             {{[](World& w) { remove_sink(w, "out_a"); },
               {550, 660},
               {440, 880},
               true,
               true,
               {660}}},
             {{}, kLossAndResume},
             {"system", "microphone"}},
        Case{
            "SinkReAdded",
            {kSinkA, kSinkB, kMicA},
            {{[](World& w) { remove_sink(w, "out_a"); }, {550, 660}, {440, 880}, true, true, {660}},
             {[](World& w) {
                pactl("load-module " + kSinkA);
                w.players["out_a"].emplace("out_a", 2, 440.0, 0.3);
              },
              {440, 660},
              {880},
              true,
              true,
              {660}}},
            {{}, kLossAndResume},
            {"system", "microphone"}},
        Case{"DefaultSourceSwitched",
             {kSinkA, kMicA, kMicB},
             {{[](World&) { pactl("set-default-source mic_b"); },
               {440, 880},
               {550, 660},
               true,
               true,
               {440}}},
             {{}},
             {"system", "microphone"}},
        Case{"SourceRemovedThenReAdded",
             {kSinkA, kMicA},
             {{[](World&) { unload("mic_a"); }, {440}, {550, 660, 880}, true, false, {440}},
              {[](World& w) { pactl("load-module " + with_dir(kMicA, w.dir)); },
               {440, 660},
               {550, 880},
               true,
               true,
               {440}}},
             {{"microphone: Entity killed", "microphone: recording again from Headset"}},
             {"system", "microphone"}},
        Case{"SourceRemovedNoneLeft",
             {kSinkA, kMicA},
             {{[](World&) { unload("mic_a"); }, {440}, {550, 660, 880}, true, false, {440}}},
             {{"microphone: Entity killed"}},
             {"system"}},
        // The server offers a placeholder sink once the last one is gone: no output device.
        Case{"LastSinkRemovedOnlyThePlaceholderLeft",
             {kPlaceholderModule, kSinkA, kMicA},
             {{[](World& w) { remove_sink(w, "out_a"); },
               {660},
               {440, 550, 880},
               false,
               true,
               {660}}},
             {{"system audio: Entity killed"}},
             {"microphone"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- The sound server restarts --------------------------------------------------------------

const Names kRestartConfig{"load-module module-native-protocol-unix auth-anonymous=1",
                           "load-module " + kSinkA, "load-module " + kMicA,
                           "set-default-sink out_a", "set-default-source mic_a"};

struct Restart {
  std::string name;
  std::optional<bool> pipewire;       // the server it applies to (PipeWire or not); both when empty
  bool pulse_service_only = false;    // PipeWire: pipewire-pulse alone
  std::chrono::milliseconds gone{0};  // how long the server stays away
};

void PrintTo(const Restart& r, std::ostream* out) {
  *out << r.name;
}

class PulseRestartTest : public PulseServerTest<Restart> {
 protected:
  Names config() const {
    Names lines = kRestartConfig;
    for (std::string& line : lines)
      line = with_dir(line, dir_);
    return lines;
  }
};

// The recording goes on through the restart: both sources report the loss once and the resume
// once, the gap is silence, the audio after it lands at its real time (never earlier than the
// server's return), and both tones come back.
TEST_P(PulseRestartTest, RecordingResumesAtItsRealTimeOnceTheServerIsBack) {
  const Restart& r = GetParam();
  if (r.pipewire && *r.pipewire != testing::on_pipewire()) {
    GTEST_SKIP() << "a restart of the other sound server";
  }
  PrivateSoundServer server(config());
  ASSERT_TRUE(server.running());
  PipeTone mic(dir_ + "/mic_a", 660.0);
  std::optional<TonePlayer> player;
  player.emplace("out_a", 2, 440.0, 0.3);

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status(mixer);
  // The recording's clock starts somewhere inside the factory's call: positions of moments
  // are taken from both ends, whichever keeps a check on the safe side.
  const auto t0 = std::chrono::steady_clock::now();
  auto started = (*factory())(mixer, status.callback());
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.has_value()) << started.error();
  MixRecorder recorder(mixer, t0);
  auto position = [](std::chrono::steady_clock::time_point base) {
    const auto since = std::chrono::steady_clock::now() - base;
    return static_cast<size_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) *
           16;
  };
  ASSERT_TRUE(recorder.wait_for(0, {440, 660}, {440, 660})) << "the tones never arrived";

  ASSERT_TRUE(server.stop(r.pulse_service_only));
  const size_t stopped_at = position(t0);  // at or after the stop on the recording's clock
  player.reset();
  for (const char* text :
       {"system audio: Connection terminated", "microphone: Connection terminated"}) {
    EXPECT_TRUE(status.wait_for_text(text, 20s)) << text;
  }
  std::this_thread::sleep_for(r.gone);
  // A server that crashed leaves its pipe source's FIFO behind, which PulseAudio refuses to
  // take over: remove it unless something still reads it.
  const std::string fifo = dir_ + "/mic_a";
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);
  } else if (errno == ENXIO) {
    std::filesystem::remove(fifo);
  }
  // The server cannot serve before it is started again: nothing may land before this.
  const size_t restart_at = position(t1);  // at or before the restart on that clock
  ASSERT_TRUE(server.start_again());
  // It is back with its devices (a PipeWire session may serve a moment earlier).
  const size_t back_at = position(t0);
  player.emplace("out_a", 2, 440.0, 0.3);
  // How soon each source delivers again, for the record.
  {
    const auto back = std::chrono::steady_clock::now();
    uint64_t before[2];
    {
      auto m = mixer->lock();
      before[0] = m->appended(0);
      before[1] = m->appended(1);
    }
    long long ms[2] = {-1, -1};
    while ((ms[0] < 0 || ms[1] < 0) && std::chrono::steady_clock::now() < back + 20s) {
      std::this_thread::sleep_for(5ms);
      const auto now = std::chrono::steady_clock::now();
      auto m = mixer->lock();
      for (size_t s = 0; s < 2; ++s) {
        if (ms[s] < 0 && m->appended(s) > before[s]) {
          ms[s] = std::chrono::duration_cast<std::chrono::milliseconds>(now - back).count();
        }
      }
    }
    std::printf("server back to delivery: system audio %lld ms, microphone %lld ms\n", ms[0],
                ms[1]);
  }

  auto after = recorder.wait_for(stopped_at + kWindow, {440, 660}, {440, 660});
  ASSERT_TRUE(after) << "the tones never came back";
  // Nothing is shifted: no audio lands in the gap, and none before the server was started.
  EXPECT_GE(*after + kWindow, restart_at);
  EXPECT_TRUE(recorder.absent_throughout(stopped_at + kWindow, restart_at, {440, 660}));
  std::printf("server back to both tones in the recording: %zu ms\n",
              *after > back_at ? (*after - back_at) / 16 : 0);
  // From there on both sources record. (On PipeWire the tones are played by clients, which
  // can leave a short gap on a busy machine: one window in ten may miss a tone.)
  EXPECT_GE(recorder.windows_with(*after, 10, {440, 660}), 9u)
      << ::testing::PrintToString(status.texts());

  const Names expected{
      "microphone: Connection terminated", "microphone: recording again from Headset",
      "system audio: Connection terminated", "system audio: recording again from Speakers"};
  auto sorted_texts = [&] {
    Names texts = status.texts();
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sorted_texts() != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sorted_texts(), expected);
  EXPECT_EQ(started->first.sources()->delivering(), (Names{"system", "microphone"}));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, PulseRestartTest,
    ::testing::Values(Restart{"PulseAudioDaemonRestarted", false, false, 0ms},
                      Restart{"PipeWirePulseServiceRestarted", true, true, 0ms},
                      Restart{"PipeWireSessionRestarted", true, false, 0ms},
                      Restart{"ServerGoneForFiveSeconds", std::nullopt, false, 5000ms}),
    [](const ::testing::TestParamInfo<Restart>& info) { return info.param.name; });

// The lines a command prints.
Names command_lines(const std::string& command) {
  Names lines;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(out);
  return lines;
}

class PulseFailureTest : public PulseRestartTest {};

// A device whose stream is ended right after every reconnection: the attempts slow down, the
// page hears one loss, and once the stream is left alone the microphone records again and the
// resume is told once. System audio goes on throughout.
TEST_F(PulseFailureTest, AStreamThatFailsAfterEveryReconnectBacksOffAndIsReportedOnce) {
  PrivateSoundServer server(config());
  ASSERT_TRUE(server.running());
  PipeTone mic(dir_ + "/mic_a", 660.0);
  TonePlayer player("out_a", 2, 440.0, 0.3);
  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status(mixer);
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  MixRecorder recorder(mixer);
  ASSERT_TRUE(recorder.wait_for(0, {440, 660}, {440, 660})) << "the tones never arrived";

  const size_t from = recorder.mark();
  int attempts = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const int ended = testing::end_recordings_of("mic_a");
    ASSERT_GE(ended, 0) << "the server could not be asked";
    attempts += ended;
  }
  std::printf("microphone streams ended in 3 s: %d\n", attempts);
  EXPECT_GE(attempts, 2);
  // Without a back-off the stream reconnects within about 65 ms, some 27 times in 3 s.
  EXPECT_LE(attempts, 10);

  auto after = recorder.wait_for(recorder.mark(), {440, 660}, {440, 660});
  ASSERT_TRUE(after) << "the microphone never came back";
  // System audio goes on throughout (a client-played tone may miss one window on a busy
  // machine).
  const size_t windows = (*after + 10 * kWindow - from) / kWindow;
  EXPECT_GE(recorder.windows_with(from, windows, {440}), windows - 1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (status.texts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(recorder.windows_with(*after, 10, {440, 660}), 9u);
  const Names texts = status.texts();
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_TRUE(texts[0].starts_with("microphone: ")) << texts[0];
  EXPECT_EQ(texts[1], "microphone: recording again from Headset");
  EXPECT_EQ(started->first.sources()->delivering(), (Names{"system", "microphone"}));
}

// A device that is slow to start (the server's answer to each new recording is held back, as a
// headset switching profile or a device waking from suspend keeps it waiting): the default
// microphone changes again while the stream for the last one is still being set up, twice.
// Once the server has answered every creation, ours are one recording of each source, the
// microphone's on the last default, and the recording holds that device's tone. Nothing was
// reported: no source stopped delivering.
TEST_F(PulseFailureTest, ADefaultChangedWhileItsStreamIsSetUpLeavesOneRecording) {
  Names lines = config();
  lines.insert(lines.begin() + 3, "load-module " + with_dir(kMicB, dir_));
  PrivateSoundServer server(lines);
  ASSERT_TRUE(server.running());
  const std::string upstream = std::getenv("PULSE_SERVER");
  testing::PulseProxy proxy;  // every connection from here on goes through it
  ASSERT_TRUE(proxy.running());
  PipeTone mic_a(dir_ + "/mic_a", 660.0);
  PipeTone mic_b(dir_ + "/mic_b", 880.0);
  TonePlayer player("out_a", 2, 440.0, 0.3);

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status(mixer);
  auto started = (*factory())(mixer, status.callback());
  ASSERT_TRUE(started.has_value()) << started.error();
  MixRecorder recorder(mixer);
  ASSERT_TRUE(recorder.wait_for(0, {440, 660}, {440, 660})) << "the tones never arrived";

  proxy.hold_replies_to(testing::PulseCommand::kCreateRecordStream);
  const Names defaults{"mic_b", "mic_a", "mic_b"};
  for (size_t i = 0; i < defaults.size(); ++i) {
    pactl("set-default-source " + defaults[i]);
    ASSERT_TRUE(proxy.wait_held(i + 1, 20s)) << "no stream was set up for " << defaults[i];
  }
  const size_t from = recorder.mark();
  proxy.release();

  auto ours = [&] {
    Names sources;
    for (const auto& r :
         testing::server_recordings(upstream).value_or(std::vector<testing::ServerRecording>{})) {
      if (r.client_name == "Lumarelle") sources.push_back(r.source);
    }
    std::sort(sources.begin(), sources.end());
    return sources;
  };
  const Names expected{"mic_b", "out_a.monitor"};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ours() != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ours(), expected);

  auto after = recorder.wait_for(from, {440, 880}, {440, 660, 880});
  ASSERT_TRUE(after) << "the last default was never recorded";
  auto steady = recorder.steady_tones(*after, 10 * kWindow, {440, 660, 880});
  ASSERT_TRUE(steady);
  EXPECT_EQ(*steady, (std::set<double>{440, 880}));
  EXPECT_TRUE(status.texts().empty()) << ::testing::PrintToString(status.texts());
  EXPECT_EQ(started->first.sources()->delivering(), (Names{"system", "microphone"}));
}

// A default that changes after the device was chosen but before its stream starts is followed
// at once, not at the server's next change.
TEST_F(PulseFailureTest, ADefaultChangedRightAtTheStartIsFollowed) {
  Names lines = config();
  lines.insert(lines.begin() + 2, "load-module " + kSinkB);
  PrivateSoundServer server(lines);
  ASSERT_TRUE(server.running());
  TonePlayer speakers("out_a", 2, 440.0, 0.3);
  TonePlayer headphones("out_b", 2, 550.0, 0.3);

  std::shared_ptr<audio_device::Host> host = audio_device::default_host();
  std::unique_ptr<audio_device::Device> device = host->default_output_device();
  ASSERT_TRUE(device);
  ASSERT_EQ(device->name(), "out_a");
  auto config = device->default_output_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  pactl("set-default-sink out_b");
  for (int i = 0; i < 400 && command_lines("pactl get-default-sink") != Names{"out_b"}; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(command_lines("pactl get-default-sink"), Names{"out_b"});

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  StatusLog status(mixer);
  device_input::Timeline timeline{device_input::Timeline::Clock::now()};
  auto stream =
      device_input::open(*device, *config, mixer, 0, "system audio", status.callback(), timeline);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  MixRecorder recorder(mixer);
  auto after = recorder.wait_for(0, {550}, {550});
  ASSERT_TRUE(after) << "the new default was never recorded";
  // (The server may move the speakers' player to the new default with the recording.)
  auto steady = recorder.steady_tones(*after, 10 * kWindow, {550});
  ASSERT_TRUE(steady);
  EXPECT_EQ(*steady, std::set<double>{550});
  EXPECT_TRUE(status.texts().empty()) << ::testing::PrintToString(status.texts());
}

}  // namespace
}  // namespace lumarelle::capture
