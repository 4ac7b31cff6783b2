// capture::device_input: one input stream of one device, feeding one source of the Mixer.
//
// The stream uses the device's default configuration unchanged. Its data callback (on the
// stream's thread) converts every block to float, then hands it to the source's SourceFeed,
// which downmixes, resamples and appends it to the Mixer. Its error callback passes each
// stream error on as "{label}: {layer's text}" through the StatusCallback; the stream is
// neither closed nor reopened.
#pragma once

#include <cstdint>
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

// Opens and starts an input stream on `device` with `config` (its default configuration),
// feeding source `index` of `mixer`; stream errors go to `status` prefixed with `label`. On
// failure nothing stays open and the text says why: "{label}: unsupported sample format {name}"
// or "{label}: {layer's text}". Runs on the engine's capture thread.
Result<StreamPtr> open(audio_device::Device& device,
                       const audio_device::SupportedStreamConfig& config, SharedMixer mixer,
                       size_t index, const std::string& label, StatusCallback status);

}  // namespace lumarelle::capture::device_input
