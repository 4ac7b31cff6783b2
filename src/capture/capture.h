// The capture module: what the rest of the program knows of audio devices.
//
// - capture::factory(): the CaptureFactory the engine calls on its capture thread to open a
//   recording's sources ("system": what the default output device plays, source 0;
//   "microphone": the default input device, source 1) into the recording's Mixer.
// - capture::capabilities() / capture::request_permissions(): which devices exist.
// - capture::watch_names(): the meeting-names watcher, which this platform does not offer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capabilities.h"
#include "capture/capture_handle.h"
#include "common/result.h"
#include "mixer/mixer.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle {

// Takes one warning text of the capture path (a partial start, a stream error). Called from
// the engine's capture thread and from the device stream threads, so it must accept calls from
// any thread.
using StatusCallback = std::shared_ptr<std::function<void(std::string)>>;

// Opens a recording's sources into the given Mixer: the handle of the open streams and the
// names of the started sources, in start order; or one error text when none started. Stateless
// and thread-safe; every call is a complete start.
using CaptureFactory =
    std::shared_ptr<std::function<Result<std::pair<CaptureHandle, std::vector<std::string>>>(
        SharedMixer, StatusCallback)>>;

// A names watcher's update: the meeting application's name (when known) and the participants.
using NamesCallback = std::function<void(std::optional<std::string>, std::vector<std::string>)>;

// The keep-alive of a names watcher: releasing it stops the watcher. Move-only.
class NamesWatchHandle {
 public:
  NamesWatchHandle() = default;
  explicit NamesWatchHandle(std::function<void()> stop) : stop_(std::move(stop)) {}
  NamesWatchHandle(NamesWatchHandle&& other) noexcept : stop_(std::exchange(other.stop_, {})) {}
  NamesWatchHandle& operator=(NamesWatchHandle&& other) noexcept {
    if (this != &other) {
      release();
      stop_ = std::exchange(other.stop_, {});
    }
    return *this;
  }
  NamesWatchHandle(const NamesWatchHandle&) = delete;
  NamesWatchHandle& operator=(const NamesWatchHandle&) = delete;
  ~NamesWatchHandle() { release(); }

 private:
  void release() {
    if (stop_) std::exchange(stop_, {})();
  }

  std::function<void()> stop_;
};

namespace capture {

// The factory over the platform's audio device layer.
CaptureFactory factory();
// The same over another device layer (tests use a scripted one).
CaptureFactory factory(std::shared_ptr<audio_device::Host> host);

// Which of the default devices exist; opens nothing. Any thread.
Capabilities capabilities();
// Asks the user for nothing on this platform: the capabilities.
Capabilities request_permissions();

// Fails on this platform with "Reading names from the meeting window is only available on
// macOS", releasing the callback without calling it.
Result<NamesWatchHandle> watch_names(NamesCallback callback);

}  // namespace capture
}  // namespace lumarelle
