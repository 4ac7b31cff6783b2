// The audio device layer on PulseAudio (and PipeWire's PulseAudio service): the host answers
// the default devices (pulse_probe.h), and every stream built on a device is a FollowingStream
// on the process's one StreamLoop.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio_device/audio_device.h"
#include "platform/audio_device/following_stream.h"
#include "platform/audio_device/pulse_probe.h"

namespace lumarelle::audio_device {
namespace {

using pulse::DeviceInfo;
using pulse::error_text;

// One default device as the probe found it; output_ says whether it is a sink, recorded through
// its monitor, or a source, and only the matching default_*_config call succeeds.
class PulseDevice final : public Device {
 public:
  PulseDevice(DeviceInfo info, bool output) : info_(std::move(info)), output_(output) {}

  std::string name() const override { return info_.name; }

  Result<SupportedStreamConfig> default_output_config() override {
    if (!output_) return Err(info_.name + " is not an output device");
    return config();
  }

  Result<SupportedStreamConfig> default_input_config() override {
    if (output_) return Err(info_.name + " is not an input device");
    return config();
  }

  Result<std::unique_ptr<Stream>> build_input_stream_raw(
      const StreamConfig& config, SampleFormat format, RawDataCallback on_data,
      ErrorCallback on_error, RestartCallback on_restart, ResumeCallback on_resume) override {
    // Only I16, I32 and F32 map to native-endian server formats; any other format is refused
    // before anything is connected.
    std::optional<pa_sample_format_t> pulse_format = pulse::to_pulse(format);
    if (!pulse_format) {
      return Err("sample format " + std::string(sample_format_name(format)) +
                 " is not offered by the sound server");
    }
    // The channel count is narrowed to uint8_t here, so the check below tests config.channels
    // rather than the narrowed value, catching counts the cast would wrap, e.g. 257 becoming 1.
    pa_sample_spec spec{*pulse_format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return Err(error_text(PA_ERR_INVALID));
    }
    // The device's own channel positions when the counts agree, so the server need not remix;
    // otherwise standard positions (channels beyond them as auxiliary ones).
    pa_channel_map map = info_.map;
    if (map.channels != spec.channels || !pa_channel_map_valid(&map)) {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    // The callbacks are moved into the stream before it is opened; if open fails, the stream is
    // destroyed here and only its error is returned.
    auto stream = std::make_unique<pulse::FollowingStream>(
        output_, format,
        pulse::FollowingStream::Callbacks{std::move(on_data), std::move(on_error),
                                          std::move(on_restart), std::move(on_resume)});
    if (Result<void> opened = stream->open(info_, spec, map); !opened) {
      return Err(opened.error());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  // Reports the device's own channels, rate and format; a server format that from_pulse does not
  // map yields PA_ERR_NOTSUPPORTED's text instead.
  Result<SupportedStreamConfig> config() const {
    std::optional<SampleFormat> format = pulse::from_pulse(info_.spec.format);
    if (!format) return Err(error_text(PA_ERR_NOTSUPPORTED));
    return SupportedStreamConfig{info_.spec.channels, info_.spec.rate, *format};
  }

  DeviceInfo info_;
  bool output_;
};

class PulseHost final : public Host {
 public:
  std::unique_ptr<Device> default_output_device() override { return device(true); }
  std::unique_ptr<Device> default_input_device() override { return device(false); }

 private:
  // Each call probes the server afresh on the calling thread, for up to the probe's deadline; a
  // missing default, a placeholder sink or a monitor source gives nullptr.
  static std::unique_ptr<Device> device(bool output) {
    DeviceInfo info = pulse::probe_default(output);
    if (!info.found) return nullptr;
    return std::make_unique<PulseDevice>(std::move(info), output);
  }
};

}  // namespace

// Each call makes a new host; the host keeps no state, so every device it hands out comes from a
// fresh probe.
std::shared_ptr<Host> default_host() {
  return std::make_shared<PulseHost>();
}

}  // namespace lumarelle::audio_device
