/*
 * Implements the scripted audio host. The host hands out a Device copied from the test's current
 * spec. Building an input stream logs "build" and then either fails with the spec's build_error,
 * or creates a ScriptedStream that holds the callbacks, registers it with the host and wraps it in
 * a StreamHandle for the code under test. play() logs "play" and marks the stream playing unless
 * play_error is set, and destroying the handle releases the stream and logs "release".
 * ScriptedStreamHandle is the friend that writes the stream's private state, and every stream and
 * host method takes that object's own mutex.
 */
#include "capture/scripted_audio.h"

#include <utility>

namespace lumarelle::testing {

using audio_device::SampleFormat;
using audio_device::StreamConfig;
using audio_device::SupportedStreamConfig;

ScriptedDevice working_device(std::string name, uint16_t channels, uint32_t rate,
                              SampleFormat format) {
  // The two empty members leave build_error and play_error unset, so building and playing both
  // succeed.
  return ScriptedDevice{std::move(name), SupportedStreamConfig{channels, rate, format}, {}, {}};
}

bool ScriptedStream::playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

bool ScriptedStream::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool ScriptedStream::deliver_raw(const void* data, size_t samples) {
  std::lock_guard lock(mu_);
  // Data is refused both after release and before play() succeeds, so a stream whose play failed
  // never receives blocks.
  if (released_ || !playing_) return false;
  // The lock is held across the callback, so release() blocks until a delivery in progress
  // returns; a callback must therefore not call back into this same stream.
  on_data_(data, samples);
  return true;
}

bool ScriptedStream::fail(const std::string& text) {
  std::lock_guard lock(mu_);
  // Unlike deliver_raw, this does not check playing_, so an error can be reported on a stream that
  // was built but never started.
  if (released_) return false;
  on_error_(text);
  return true;
}

bool ScriptedStream::restart(const std::string& device) {
  std::lock_guard lock(mu_);
  if (released_) return false;
  on_restart_(audio_device::Restart{device});
  return true;
}

bool ScriptedStream::resume(const std::string& device) {
  std::lock_guard lock(mu_);
  if (released_) return false;
  on_resume_(device);
  return true;
}

namespace {

// What the code under test holds: releasing it releases the scripted stream.
class StreamHandle final : public audio_device::Stream {
 public:
  // The play error is fixed when the stream is built, so later set_output or set_input calls do
  // not change how this handle's play() behaves.
  StreamHandle(ScriptedHost* host, std::shared_ptr<ScriptedStream> stream,
               std::optional<std::string> play_error)
      : host_(host), stream_(std::move(stream)), play_error_(std::move(play_error)) {}
  // Releases the scripted stream so the test can no longer drive its callbacks, then logs "release
  // <device>".
  ~StreamHandle() override;

  Result<void> play() override;

 private:
  // Not owned: the host must outlive every device and handle it produced.
  ScriptedHost* host_;
  // Shared with the host's stream list, so the test can still inspect the stream after the handle
  // is destroyed.
  std::shared_ptr<ScriptedStream> stream_;
  std::optional<std::string> play_error_;
};

class Device final : public audio_device::Device {
 public:
  // The spec is copied, so a later set_output or set_input leaves an existing Device unchanged.
  Device(ScriptedHost* host, ScriptedDevice spec) : host_(host), spec_(std::move(spec)) {}

  std::string name() const override { return spec_.name; }
  // When config holds a failure, both default_*_config calls return that failure.
  Result<SupportedStreamConfig> default_output_config() override { return spec_.config; }
  Result<SupportedStreamConfig> default_input_config() override { return spec_.config; }

  Result<std::unique_ptr<audio_device::Stream>> build_input_stream_raw(
      const StreamConfig& config, SampleFormat format, audio_device::RawDataCallback on_data,
      audio_device::ErrorCallback on_error, audio_device::RestartCallback on_restart,
      audio_device::ResumeCallback on_resume) override;

 private:
  ScriptedHost* host_;
  ScriptedDevice spec_;
};

}  // namespace

// Friend access to ScriptedStream's state for the handle and the device.
class ScriptedStreamHandle {
 public:
  static void set_playing(ScriptedStream& s) {
    std::lock_guard lock(s.mu_);
    s.playing_ = true;
  }
  // Drops the callbacks (and what they hold) outside the stream's lock.
  static void release(ScriptedStream& s) {
    audio_device::RawDataCallback on_data;
    audio_device::ErrorCallback on_error;
    audio_device::RestartCallback on_restart;
    audio_device::ResumeCallback on_resume;
    {
      std::lock_guard lock(s.mu_);
      // Setting released_ and clearing the callbacks under the lock makes deliver, fail, restart
      // and resume return false from now on, before they could reach a null callback.
      s.released_ = true;
      s.playing_ = false;
      // Moving the callbacks into locals means they, and anything they captured, are destroyed
      // when this function returns, after the lock scope has closed.
      on_data = std::exchange(s.on_data_, nullptr);
      on_error = std::exchange(s.on_error_, nullptr);
      on_restart = std::exchange(s.on_restart_, nullptr);
      on_resume = std::exchange(s.on_resume_, nullptr);
    }
  }
  static std::shared_ptr<ScriptedStream> make(std::string device, StreamConfig config,
                                              SampleFormat format,
                                              audio_device::RawDataCallback on_data,
                                              audio_device::ErrorCallback on_error,
                                              audio_device::RestartCallback on_restart,
                                              audio_device::ResumeCallback on_resume) {
    // The fields are filled before the pointer is shared with anyone, so no lock is taken here.
    auto s = std::make_shared<ScriptedStream>();
    s->device_ = std::move(device);
    s->config_ = config;
    s->format_ = format;
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    s->on_restart_ = std::move(on_restart);
    s->on_resume_ = std::move(on_resume);
    return s;
  }
};

namespace {

StreamHandle::~StreamHandle() {
  // Releasing first means that when "release" appears in the log, no callback can run any more.
  ScriptedStreamHandle::release(*stream_);
  host_->record("release " + stream_->device());
}

Result<void> StreamHandle::play() {
  host_->record("play " + stream_->device());
  // A failed play is still logged, but the stream stays not playing, so deliver() returns false on
  // it.
  if (play_error_) return Err(*play_error_);
  ScriptedStreamHandle::set_playing(*stream_);
  return {};
}

Result<std::unique_ptr<audio_device::Stream>> Device::build_input_stream_raw(
    const StreamConfig& config, SampleFormat format, audio_device::RawDataCallback on_data,
    audio_device::ErrorCallback on_error, audio_device::RestartCallback on_restart,
    audio_device::ResumeCallback on_resume) {
  // The build is logged even when it fails, so tests can see attempts as well as successes.
  host_->record("build " + spec_.name);
  // On a build error no stream is created or registered.
  if (spec_.build_error) return Err(*spec_.build_error);
  auto stream =
      ScriptedStreamHandle::make(spec_.name, config, format, std::move(on_data),
                                 std::move(on_error), std::move(on_restart), std::move(on_resume));
  // The host keeps its own reference, so streams() and stream_on() find the stream even after
  // release.
  host_->add_stream(stream);
  return std::unique_ptr<audio_device::Stream>(
      std::make_unique<StreamHandle>(host_, stream, spec_.play_error));
}

}  // namespace

void ScriptedHost::set_output(std::optional<ScriptedDevice> device) {
  std::lock_guard lock(mu_);
  output_ = std::move(device);
}

void ScriptedHost::set_input(std::optional<ScriptedDevice> device) {
  std::lock_guard lock(mu_);
  input_ = std::move(device);
}

std::unique_ptr<audio_device::Device> ScriptedHost::device(
    const std::optional<ScriptedDevice>& spec) {
  // An unset spec means the host reports no default device. The callers hold mu_ while the spec is
  // copied.
  if (!spec) return nullptr;
  return std::make_unique<Device>(this, *spec);
}

std::unique_ptr<audio_device::Device> ScriptedHost::default_output_device() {
  std::lock_guard lock(mu_);
  return device(output_);
}

std::unique_ptr<audio_device::Device> ScriptedHost::default_input_device() {
  std::lock_guard lock(mu_);
  return device(input_);
}

std::vector<std::shared_ptr<ScriptedStream>> ScriptedHost::streams() const {
  std::lock_guard lock(mu_);
  // A copy is returned, so the test can iterate over it while new streams are being added.
  return streams_;
}

std::shared_ptr<ScriptedStream> ScriptedHost::stream_on(const std::string& device) const {
  std::lock_guard lock(mu_);
  // Searches newest first: if "mic" was built twice, the second stream is returned.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->device() == device) return *it;
  }
  return nullptr;
}

std::vector<std::string> ScriptedHost::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void ScriptedHost::record(std::string event) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(event));
}

void ScriptedHost::add_stream(std::shared_ptr<ScriptedStream> stream) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(stream));
}

}  // namespace lumarelle::testing
