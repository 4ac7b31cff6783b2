// A scripted, in-memory audio device layer for tests.
//
// The test says which default devices exist, which configuration each reports (or how reading
// it fails), and whether building or starting a stream fails. Every stream built is recorded
// as a ScriptedStream that the test drives: deliver() calls the data callback and fail() the
// error callback, restart() the restart callback and resume() the resume callback, on the
// test's own thread, unless the
// stream has been released. Releasing a
// stream waits for a callback in progress, so nothing is delivered after the release returns.
// A log of "build", "play" and "release" events (with the device name) shows the order.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle::testing {

struct ScriptedDevice {
  std::string name;
  // The default configuration, or the text of the failure to read it.
  Result<audio_device::SupportedStreamConfig> config;
  std::optional<std::string> build_error;  // building a stream fails with this text
  std::optional<std::string> play_error;   // starting a stream fails with this text
};

// Convenience: a working device with this configuration.
ScriptedDevice working_device(std::string name, uint16_t channels, uint32_t rate,
                              audio_device::SampleFormat format);

// The test's view of one built stream.
class ScriptedStream {
 public:
  std::string device() const { return device_; }
  audio_device::StreamConfig config() const { return config_; }
  audio_device::SampleFormat format() const { return format_; }
  bool playing() const;
  bool released() const;

  // Delivers one block of the stream's sample type (T must match format()); false when the
  // stream is released or not playing.
  template <class T>
  bool deliver(std::span<const T> block) {
    return deliver_raw(block.data(), block.size());
  }
  template <class T>
  bool deliver(std::initializer_list<T> block) {
    return deliver_raw(std::data(block), block.size());
  }
  // Reports a stream error; false when the stream is released.
  bool fail(const std::string& text);
  // Reports that the next block is the first from a new connection to `device`; false when
  // the stream is released.
  bool restart(const std::string& device);
  // Reports that the stream delivers steadily again after a reported error; false when the
  // stream is released.
  bool resume(const std::string& device);

 private:
  friend class ScriptedHost;
  friend class ScriptedStreamHandle;
  bool deliver_raw(const void* data, size_t samples);

  std::string device_;
  audio_device::StreamConfig config_;
  audio_device::SampleFormat format_ = audio_device::SampleFormat::kF32;
  mutable std::mutex mu_;
  audio_device::RawDataCallback on_data_;     // guarded by mu_
  audio_device::ErrorCallback on_error_;      // guarded by mu_
  audio_device::RestartCallback on_restart_;  // guarded by mu_
  audio_device::ResumeCallback on_resume_;    // guarded by mu_
  bool playing_ = false;                      // guarded by mu_
  bool released_ = false;                     // guarded by mu_
};

class ScriptedHost final : public audio_device::Host {
 public:
  void set_output(std::optional<ScriptedDevice> device);
  void set_input(std::optional<ScriptedDevice> device);

  std::unique_ptr<audio_device::Device> default_output_device() override;
  std::unique_ptr<audio_device::Device> default_input_device() override;

  // Every stream built so far, in build order.
  std::vector<std::shared_ptr<ScriptedStream>> streams() const;
  // The stream last built on the named device, or nullptr.
  std::shared_ptr<ScriptedStream> stream_on(const std::string& device) const;
  // "build <device>", "play <device>", "release <device>", in order.
  std::vector<std::string> log() const;

  // Used by the scripted devices and streams.
  void record(std::string event);
  void add_stream(std::shared_ptr<ScriptedStream> stream);

 private:
  std::unique_ptr<audio_device::Device> device(const std::optional<ScriptedDevice>& spec);

  mutable std::mutex mu_;
  std::optional<ScriptedDevice> output_;                  // guarded by mu_
  std::optional<ScriptedDevice> input_;                   // guarded by mu_
  std::vector<std::shared_ptr<ScriptedStream>> streams_;  // guarded by mu_
  std::vector<std::string> log_;                          // guarded by mu_
};

}  // namespace lumarelle::testing
