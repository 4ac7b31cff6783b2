/*
 * Starts a recording by opening two sources through the device host: system audio from the default
 * output device at mixer index 0, and the microphone from the default input device at index 1.
 * open_source marks a source as delivering in the shared SourceList before its stream opens, and
 * clears the mark if opening fails. After that, the stream's own callbacks flip the mark. start
 * keeps each source's outcome and succeeds when at least one source opened, wrapping the streams
 * and the list in a CaptureHandle.
 */
#include "capture/backend.h"

#include "capture/device_input.h"

namespace lumarelle::capture::backend {
namespace {

#if defined(_WIN32)
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

// Puts the separator only between items: {"a","b"} with "; " gives "a; b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// One source: its default device, that device's default configuration, then the stream.
// `output` picks the default output device (captured through loopback) or the default input.
// The source counts as delivering from the moment its stream may deliver, unless it fails.
Result<device_input::StreamPtr> open_source(audio_device::Host& host, bool output,
                                            const SharedMixer& mixer, size_t index,
                                            const std::string& label, const std::string& name,
                                            const StatusCallback& status,
                                            const device_input::Timeline& timeline,
                                            const std::shared_ptr<SourceList>& sources) {
  std::unique_ptr<audio_device::Device> device =
      output ? host.default_output_device() : host.default_input_device();
  if (!device) return Err(label + (output ? ": no output device" : ": no input device"));
  Result<audio_device::SupportedStreamConfig> config =
      output ? device->default_output_config() : device->default_input_config();
  if (!config) return Err(label + ": " + config.error());
  // Set before the stream opens because its error callback may run as soon as it plays; setting it
  // afterwards could overwrite a false that callback already stored.
  sources->set_delivering(name, true);
  auto delivering = [sources, name](bool delivering) {
    sources->set_delivering(name, delivering);
  };
  Result<device_input::StreamPtr> stream =
      device_input::open(*device, *config, mixer, index, label, status, timeline, delivering);
  if (!stream) sources->set_delivering(name, false);
  return stream;
}

}  // namespace

Result<std::pair<CaptureHandle, std::vector<std::string>>> start(audio_device::Host& host,
                                                                 SharedMixer mixer,
                                                                 StatusCallback status) {
  // The recording's clock starts now: the capture thread calls this as its clock starts.
  const device_input::Timeline timeline{device_input::Timeline::Clock::now()};
  auto sources = std::make_shared<SourceList>(std::vector<std::string>{"system", "microphone"});
  std::vector<std::string> started;
  std::vector<std::string> errors;

  // A system-audio failure does not stop the microphone attempt; each error text already carries
  // its label.
  Result<device_input::StreamPtr> system = open_source(
      host, /*output=*/true, mixer, 0, "system audio", "system", status, timeline, sources);
  if (system) {
    started.push_back("system");
  } else {
    errors.push_back(std::move(system.error()));
  }
  Result<device_input::StreamPtr> microphone = open_source(
      host, /*output=*/false, mixer, 1, "microphone", "microphone", status, timeline, sources);
  if (microphone) {
    started.push_back("microphone");
  } else {
    errors.push_back(std::move(microphone.error()));
  }

  // With neither started, the result is e.g. "system audio: no output device; microphone: no input
  // device".
  if (started.empty()) return Err(join(errors, "; "));
  // The partial-start warning needs both a non-null pointer and a non-empty function; otherwise it
  // is dropped.
  if (!errors.empty() && status && *status) {
    (*status)("Recording only " + join(started, " + ") + ": " + join(errors, "; "));
  }
  CaptureHandle handle(system ? std::move(*system) : nullptr,
                       microphone ? std::move(*microphone) : nullptr, std::move(sources));
  return std::make_pair(std::move(handle), std::move(started));
}

// Only the existence of default devices is probed; the permission fields are fixed texts.
Capabilities capabilities(audio_device::Host& host) {
  bool system_audio = host.default_output_device() != nullptr;
  bool microphone = host.default_input_device() != nullptr;
  return Capabilities{kPlatform,      system_audio, microphone,
                      "not_required", "unknown",    LUMARELLE_APP_VERSION};
}

}  // namespace lumarelle::capture::backend
