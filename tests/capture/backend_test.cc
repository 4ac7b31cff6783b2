/*
 * Tests the capture backend's factory against a scripted host whose output and input devices can
 * each be set to work, fail or be absent. Each test sets the devices, calls the factory once or
 * more with a shared Mixer and a status callback that collects every text into a vector, then
 * checks the started source names or error, the collected texts, the samples that reach the Mixer
 * and the host's log of build, play and release steps. Destroying or replacing a handle should
 * release its streams and leave the test as the Mixer's only owner. Capability reporting, its JSON
 * form and watch_names failing without calling back are tested without any handle.
 */
#include "capture/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/scripted_audio.h"
#include "mixer/mixer.h"

namespace lumarelle::capture {
namespace {

using audio_device::SampleFormat;
using testing::ScriptedDevice;
using testing::ScriptedHost;
using testing::working_device;

// Two working devices in different sample formats, float for output and 16-bit for input, so each
// source's conversion is exercised.
ScriptedDevice speakers() {
  return working_device("speakers", 2, 48000, SampleFormat::kF32);
}
ScriptedDevice mic() {
  return working_device("mic", 1, 44100, SampleFormat::kI16);
}

class BackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  // The fixture keeps its own reference, so a use_count() of 1 later shows that no handle or
  // source still holds the Mixer.
  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  // The init-capture copies the shared pointer, so the callback appends to the same vector the
  // tests read and clear.
  StatusCallback status = std::make_shared<std::function<void(std::string)>>(
      [texts = texts](std::string text) { texts->push_back(std::move(text)); });

  // Builds the factory from whatever host holds at the call, so reassigning host between cases
  // takes effect on the next start.
  Result<std::pair<CaptureHandle, std::vector<std::string>>> start() {
    return (*factory(host))(mixer, status);
  }
};

// Which sources start, what the start answers and what the status callback hears, for each
// combination of working and failing devices.
TEST_F(BackendTest, EachSourceStartsOrFailsOnItsOwn) {
  // Per the expected text below, u8 is a format the microphone source rejects.
  auto u8_mic = working_device("mic", 1, 48000, SampleFormat::kU8);
  auto unreadable_speakers = speakers();
  // Scripted to fail at reading the configuration, as opposed to busy_mic, which fails only when
  // it starts playing.
  unreadable_speakers.config = Err("No such entity");
  auto busy_mic = mic();
  busy_mic.play_error = "Device busy";

  struct Case {
    std::string name;
    std::optional<ScriptedDevice> output;
    std::optional<ScriptedDevice> input;
    // When one source fails, the start still succeeds and the status hears "Recording only ..."
    // with the failing source's reason; when both fail, the error joins both reasons with "; " and
    // the status hears nothing.
    std::vector<std::string> started;       // empty: the start fails
    std::vector<std::string> status_texts;  // what the status callback hears
    std::string error;                      // when the start fails
  };
  const std::vector<Case> cases{
      {"both working", speakers(), mic(), {"system", "microphone"}, {}, ""},
      {"no output device",
       std::nullopt,
       mic(),
       {"microphone"},
       {"Recording only microphone: system audio: no output device"},
       ""},
      {"no input device",
       speakers(),
       std::nullopt,
       {"system"},
       {"Recording only system: microphone: no input device"},
       ""},
      {"microphone in an unsupported format",
       speakers(),
       u8_mic,
       {"system"},
       {"Recording only system: microphone: unsupported sample format u8"},
       ""},
      {"output configuration unreadable",
       unreadable_speakers,
       mic(),
       {"microphone"},
       {"Recording only microphone: system audio: No such entity"},
       ""},
      {"neither device present",
       std::nullopt,
       std::nullopt,
       {},
       {},
       "system audio: no output device; microphone: no input device"},
      {"both failing otherwise",
       unreadable_speakers,
       busy_mic,
       {},
       {},
       "system audio: No such entity; microphone: Device busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case keeps one case's streams and log out of the next.
    host = std::make_shared<ScriptedHost>();
    host->set_output(c.output);
    host->set_input(c.input);
    texts->clear();
    {
      auto result = start();
      if (c.started.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
      } else {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->second, c.started);
      }
      EXPECT_EQ(*texts, c.status_texts);
    }
    // Once the handle is gone, nothing holds the Mixer but the test.
    EXPECT_EQ(mixer.use_count(), 1);
  }
}

TEST_F(BackendTest, SourcesFeedTheirOwnQueues) {
  host->set_output(working_device("speakers", 1, 16000, SampleFormat::kF32));
  host->set_input(working_device("mic", 1, 16000, SampleFormat::kI16));
  auto result = start();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(host->stream_on("speakers")->format(), SampleFormat::kF32);
  EXPECT_EQ(host->stream_on("mic")->format(), SampleFormat::kI16);
  // Each first block lands at the time it came, after silence for the time before it.
  auto pull_all = [this] {
    auto m = mixer->lock();
    return m->pull_until(m->produced() + m->buffered());
  };
  ASSERT_TRUE(host->stream_on("speakers")->deliver<float>({0.25f, 0.25f, 0.25f}));
  // The other source's queue stays empty: the output's samples go only to its own.
  EXPECT_EQ(mixer->lock()->queued(1), 0u);
  std::vector<float> mix = pull_all();
  ASSERT_GE(mix.size(), 3u);
  // The block fills the last three samples and everything before it is silence.
  EXPECT_EQ(std::vector<float>(mix.end() - 3, mix.end()), std::vector<float>(3, 0.25f));
  EXPECT_EQ(std::count(mix.begin(), mix.end() - 3, 0.0f), static_cast<ptrdiff_t>(mix.size() - 3));

  // 16384 out of the 16-bit full scale of 32768 converts to exactly 0.5 in the mix.
  ASSERT_TRUE(host->stream_on("mic")->deliver<int16_t>({16384}));
  EXPECT_EQ(mixer->lock()->queued(0), 0u);
  mix = pull_all();
  ASSERT_GE(mix.size(), 1u);
  EXPECT_EQ(mix.back(), 0.5f);
  EXPECT_EQ(std::count(mix.begin(), mix.end() - 1, 0.0f), static_cast<ptrdiff_t>(mix.size() - 1));
}

// The handle lists the sources that deliver now: a lost one leaves the list until it resumes.
TEST_F(BackendTest, TheHandleListsTheSourcesThatDeliverNow) {
  host->set_output(speakers());
  host->set_input(mic());
  auto result = start();
  ASSERT_TRUE(result.has_value());
  std::shared_ptr<const SourceList> sources = result->first.sources();
  ASSERT_TRUE(sources);
  using Names = std::vector<std::string>;
  EXPECT_EQ(sources->delivering(), (Names{"system", "microphone"}));
  // Failing removes the microphone at once and puts one text on the status.
  ASSERT_TRUE(host->stream_on("mic")->fail("Entity killed"));
  EXPECT_EQ(sources->delivering(), (Names{"system"}));
  // A restart onto another device adds no text and does not relist the microphone; only resume
  // does, with its own text. The speakers, never failed, stay listed.
  ASSERT_TRUE(host->stream_on("speakers")->restart("Headphones"));
  ASSERT_TRUE(host->stream_on("mic")->restart("USB headset"));
  EXPECT_EQ(sources->delivering(), (Names{"system"}));
  ASSERT_TRUE(host->stream_on("mic")->resume("USB headset"));
  EXPECT_EQ(sources->delivering(), (Names{"system", "microphone"}));
  EXPECT_EQ(*texts,
            (Names{"microphone: Entity killed", "microphone: recording again from USB headset"}));

  // A source that never started is not listed.
  host->set_input(std::nullopt);
  auto system_only = start();
  ASSERT_TRUE(system_only.has_value());
  EXPECT_EQ(system_only->first.sources()->delivering(), (Names{"system"}));
}

TEST_F(BackendTest, StreamErrorsAreLabelledBySource) {
  host->set_output(speakers());
  host->set_input(mic());
  auto result = start();
  ASSERT_TRUE(result.has_value());
  // Each failure reaches the status prefixed by its source's label, in the order the failures
  // happen.
  host->stream_on("speakers")->fail("Connection terminated");
  host->stream_on("mic")->fail("Entity killed");
  EXPECT_EQ(*texts, (std::vector<std::string>{"system audio: Connection terminated",
                                              "microphone: Entity killed"}));
}

TEST_F(BackendTest, ReleasingTheHandleStopsSystemAudioFirstThenTheMicrophone) {
  host->set_output(speakers());
  host->set_input(mic());
  // An empty handle, so the one from start can be moved out of the scope that owns its result.
  CaptureHandle moved;
  {
    auto result = start();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(host->log(), (std::vector<std::string>{"build speakers", "play speakers", "build mic",
                                                     "play mic"}));
    moved = std::move(result->first);
  }
  EXPECT_EQ(host->log().size(), 4u);  // a moved-from handle stops nothing
  // Assigning an empty handle releases the held one: speakers first, then mic, after which neither
  // stream accepts deliveries.
  moved = CaptureHandle();
  EXPECT_EQ(host->log(), (std::vector<std::string>{"build speakers", "play speakers", "build mic",
                                                   "play mic", "release speakers", "release mic"}));
  EXPECT_FALSE(host->stream_on("speakers")->deliver<float>({0.5f, 0.5f}));
  EXPECT_FALSE(host->stream_on("mic")->deliver<int16_t>({1}));
  EXPECT_EQ(mixer.use_count(), 1);
}

TEST_F(BackendTest, ReleasingAMicrophoneOnlyHandleStopsTheMicrophone) {
  host->set_input(mic());
  {
    auto result = start();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->second, (std::vector<std::string>{"microphone"}));
  }
  EXPECT_EQ(host->log(), (std::vector<std::string>{"build mic", "play mic", "release mic"}));
}

TEST_F(BackendTest, TheFactoryStartsAgainOnEveryCall) {
  host->set_output(speakers());
  host->set_input(mic());
  // One factory called twice builds both streams each time, so the host ends with four.
  CaptureFactory f = factory(host);
  for (int i = 0; i < 2; ++i) {
    auto result = (*f)(mixer, status);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->second, (std::vector<std::string>{"system", "microphone"}));
  }
  EXPECT_EQ(host->streams().size(), 4u);
}

TEST(CaptureCapabilities, ReportWhichDefaultDevicesExist) {
  ScriptedHost host;
  host.set_output(speakers());
  // Capabilities are read only from which default devices the host reports; the other fields stay
  // fixed.
  Capabilities caps = backend::capabilities(host);
  EXPECT_EQ(caps, (Capabilities{"linux", true, false, "not_required", "unknown", "0.1.0"}));
  host.set_output(std::nullopt);
  host.set_input(mic());
  caps = backend::capabilities(host);
  EXPECT_FALSE(caps.system_audio);
  EXPECT_TRUE(caps.microphone);
  EXPECT_TRUE(host.log().empty());  // nothing was opened
}

TEST(CaptureCapabilities, JsonKeysInOrder) {
  // ordered_json keeps insertion order, so the dump shows the keys in the order the conversion
  // writes them.
  nlohmann::ordered_json json =
      Capabilities{"linux", true, false, "not_required", "unknown", "0.1.0"};
  EXPECT_EQ(json.dump(),
            R"({"platform":"linux","systemAudio":true,"microphone":false,)"
            R"("screenRecordingPermission":"not_required","microphonePermission":"unknown",)"
            R"("appVersion":"0.1.0"})");
}

TEST(CaptureWatchNames, FailsWithoutCallingTheCallback) {
  auto called = std::make_shared<bool>(false);
  auto result = watch_names(
      [called](std::optional<std::string>, std::vector<std::string>) { *called = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Reading names from the meeting window is only available on macOS");
  EXPECT_FALSE(*called);
  // A use_count of 1 shows that watch_names kept no copy of the callback after failing.
  EXPECT_EQ(called.use_count(), 1);  // the callback has been released
}

}  // namespace
}  // namespace lumarelle::capture
