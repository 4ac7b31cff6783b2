// CaptureHandle: the keep-alive of a recording's open device streams.
#pragma once

#include <memory>

#include "platform/audio_device/audio_device.h"

namespace lumarelle {

// Owns the system-audio stream and the microphone stream, each present when that source
// started. It has no operations: releasing it stops capture, system audio first, then the
// microphone. Move-only; may be moved to another thread.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::unique_ptr<audio_device::Stream> system,
                std::unique_ptr<audio_device::Stream> microphone)
      : system_(std::move(system)), microphone_(std::move(microphone)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      system_ = std::move(other.system_);
      microphone_ = std::move(other.microphone_);
    }
    return *this;
  }
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle() { stop(); }

 private:
  void stop() {
    system_.reset();
    microphone_.reset();
  }

  std::unique_ptr<audio_device::Stream> system_;
  std::unique_ptr<audio_device::Stream> microphone_;
};

}  // namespace lumarelle
