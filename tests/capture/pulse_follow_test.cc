// Recording follows the default devices, against a real sound server of the test's own: each
// case starts a recording, changes the server's devices as a person plugging headphones or a
// headset in or out would, and checks which tone each source records before and after, what
// the status callback was told, and which sources the handle lists.
//
// Tones: 440 Hz plays on sink "out_a" ("Speakers"), 550 Hz on sink "out_b" ("Headphones");
// the microphones are pipe sources fed in real time: "mic_a" at 660 Hz and "mic_b" at 880 Hz.
// (A pipe source needs no sink, so removing the sinks leaves no other one behind, and both
// PulseAudio and PipeWire's service offer it.)
#include <gtest/gtest.h>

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
#include "capture/pulse_support.h"
#include "mixer/mixer.h"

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
// keeps it; remembers whether a source delivered anything after a mark.
class MixRecorder {
 public:
  explicit MixRecorder(SharedMixer mixer) : mixer_(std::move(mixer)), t0_(Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~MixRecorder() {
    stop_.store(true);
    thread_.join();
  }

  // The mix position now being reached: what comes after was captured from here on.
  size_t mark() {
    std::lock_guard lock(mu_);
    delivered_since_mark_ = {false, false};
    return mix_.size();
  }
  bool delivered_since_mark(size_t source) {
    std::lock_guard lock(mu_);
    return delivered_since_mark_[source];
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
      for (double f : tones) level += amplitude(mix_.data() + w, kStep, f);
      if (level < 0.05) ms += 20;
    }
    return ms;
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
      for (double f : watched) std::fprintf(stderr, " %g Hz %.3f", f, amplitude(mix_.data() + w, kWindow, f));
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
      bool delivered[2];
      {
        auto m = mixer_->lock();
        delivered[0] = m->queued(0) > 0;
        delivered[1] = m->queued(1) > 0;
        mix = m->pull_until(static_cast<uint64_t>(behind) * 16);
        m->labels.clear();
      }
      std::lock_guard lock(mu_);
      for (size_t s = 0; s < 2; ++s) delivered_since_mark_[s] = delivered_since_mark_[s] || delivered[s];
      mix_.insert(mix_.end(), mix.begin(), mix.end());
    }
  }

  SharedMixer mixer_;
  const Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<float> mix_;                          // guarded by mu_
  std::array<bool, 2> delivered_since_mark_{};      // guarded by mu_
  std::thread thread_;
};


void pactl(const std::string& args) {
  const std::string command = "pactl " + args + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Unloads the module whose arguments name `device` (sink_name= or source_name=).
void unload(const std::string& device) {
  const std::string command = "pactl unload-module \"$(pactl list short modules | grep -E '(sink|source)_name=" +
                              device + "( |$)' | cut -f1)\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

const std::string kSinkA =
    "module-null-sink sink_name=out_a rate=48000 channels=2 sink_properties=device.description=Speakers";
const std::string kSinkB =
    "module-null-sink sink_name=out_b rate=48000 channels=2 sink_properties=device.description=Headphones";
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

class PulseFollowTest : public ::testing::TestWithParam<Case> {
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
  for (std::string& line : config) line = with_dir(line, dir_);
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
  StatusLog status;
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
    // A source whose device went away delivers nothing from its loss on (the device may
    // still have sent silence between the player's end and its removal).
    for (const auto& [stops, label] : {std::pair{!step.system, "system audio: Entity killed"},
                                       std::pair{!step.microphone, "microphone: Entity killed"}}) {
      if (!stops) continue;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      auto reported = [&] {
        Names texts = status.texts();
        return std::find(texts.begin(), texts.end(), label) != texts.end();
      };
      while (!reported() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(reported()) << label;
    }
    recorder.mark();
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
      const std::set<double> changed = step.through.contains(660) ? std::set<double>{440, 550}
                                                                   : std::set<double>{660, 880};
      std::printf("switch gap: %d ms\n", recorder.silent_ms(from, settled, changed));
    }
    if (!step.system) {
      EXPECT_FALSE(recorder.delivered_since_mark(0));
    }
    if (!step.microphone) {
      EXPECT_FALSE(recorder.delivered_since_mark(1));
    }
  }

  // The texts, once each, in one of the allowed orders.
  Names texts = status.texts();
  bool allowed = false;
  for (const Names& t : c.texts) {
    if (texts.size() != t.size()) continue;
    bool same = true;
    for (size_t i = 0; i < t.size(); ++i) same = same && texts[i].starts_with(t[i]);
    allowed = allowed || same;
  }
  EXPECT_TRUE(allowed) << ::testing::PrintToString(texts);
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
             {{[](World&) { pactl("set-default-sink out_b"); }, {550, 660}, {880}, true, true, {660}}},
             {{}},
             {"system", "microphone"}},
        Case{"DefaultSinkRemovedAnotherLeft",
             {kSinkA, kSinkB, kMicA},
             {{[](World& w) { remove_sink(w, "out_a"); }, {550, 660}, {440, 880}, true, true, {660}}},
             {{}, kLossAndResume},
             {"system", "microphone"}},
        Case{"SinkReAdded",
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
             {{[](World&) { pactl("set-default-source mic_b"); }, {440, 880}, {550, 660}, true, true, {440}}},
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
             {{[](World& w) { remove_sink(w, "out_a"); }, {660}, {440, 550, 880}, false, true, {660}}},
             {{"system audio: Entity killed"}},
             {"microphone"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace lumarelle::capture
