// capture::device_input: one input stream of one device, feeding one source of the Mixer.
//
// The stream uses the device's default configuration unchanged. Its data callback (on the
// stream's thread) converts every block to float, then hands it to the source's SourceFeed,
// which downmixes, resamples and appends it to the Mixer. Its error callback passes each
// stream error on as "{label}: {layer's text}" through the StatusCallback, and its resume
// callback the end of one as "{label}: recording again from {device}"; the stream is neither
// closed nor reopened here (the layer follows the default device itself).
//
// Start alignment: the first block after the stream starts, and the first after every restart
// (the layer moved it to another device), is placed at its real time on the recording's clock:
// silence fills the span the source did not deliver, so that a source whose first audio comes
// late (a device that renders only every second or two) keeps the whole mix lag as margin, and
// a device switch costs only its gap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "common/result.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle::capture::device_input {

// The five supported sample types as float. x is the sample; the scale factors are exact
// powers of two.
inline float to_float(int16_t x) {
  return static_cast<float>(x) * 0x1p-15f;
}
inline float to_float(int32_t x) {
  return static_cast<float>(x) * 0x1p-31f;
}
inline float to_float(uint16_t x) {
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(x ^ 0x8000u))) * 0x1p-15f;
}
inline float to_float(float x) {
  return x;
}
inline float to_float(double x) {
  return static_cast<float>(x);
}

// Clears `out` and fills it with the block converted sample by sample.
template <class T>
void convert(std::span<const T> block, std::vector<float>& out) {
  out.clear();
  out.reserve(block.size());
  for (T x : block)
    out.push_back(to_float(x));
}

using StreamPtr = std::unique_ptr<audio_device::Stream>;

// The recording's clock as a stream sees it: when the recording started, and how to read the
// time (the steady clock; tests read one of their own).
struct Timeline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point origin;
  std::function<Clock::time_point()> now = &Clock::now;

  // The mix position of audio captured now: 16000 Hz samples since the origin.
  uint64_t position() const;
};

// Told whether the source delivers: false when its device is lost, true when it delivers
// steadily again. Runs on the layer's thread, before the status text that says so.
using DeliveringCallback = std::function<void(bool delivering)>;

// Opens and starts an input stream on `device` with `config` (its default configuration),
// feeding source `index` of `mixer` on `timeline`; stream errors go to `status` prefixed with
// `label`, and so does a resume after a loss: "{label}: recording again from {device}". On
// failure nothing stays open and the text says why: "{label}: unsupported sample format {name}"
// or "{label}: {layer's text}". Runs on the engine's capture thread.
Result<StreamPtr> open(audio_device::Device& device,
                       const audio_device::SupportedStreamConfig& config, SharedMixer mixer,
                       size_t index, const std::string& label, StatusCallback status,
                       Timeline timeline, DeliveringCallback delivering = {});

}  // namespace lumarelle::capture::device_input
