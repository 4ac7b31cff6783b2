// CaptureHandle: the keep-alive of a recording's open device streams.
#pragma once

#include <memory>

#include "capture/source_list.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle {

// Owns the system-audio stream and the microphone stream, each present when that source
// started, and shares the list of the sources that deliver now. Releasing it stops capture,
// system audio first, then the microphone. Move-only; may be moved to another thread.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::unique_ptr<audio_device::Stream> system,
                std::unique_ptr<audio_device::Stream> microphone,
                std::shared_ptr<const SourceList> sources = nullptr)
      : system_(std::move(system)),
        microphone_(std::move(microphone)),
        sources_(std::move(sources)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      system_ = std::move(other.system_);
      microphone_ = std::move(other.microphone_);
      sources_ = std::move(other.sources_);
    }
    return *this;
  }
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle() { stop(); }

  // The sources that deliver now; nullptr when whoever made the handle does not track them
  // (then every started source counts as delivering).
  std::shared_ptr<const SourceList> sources() const { return sources_; }

 private:
  void stop() {
    system_.reset();
    microphone_.reset();
  }

  std::unique_ptr<audio_device::Stream> system_;
  std::unique_ptr<audio_device::Stream> microphone_;
  std::shared_ptr<const SourceList> sources_;
};

}  // namespace lumarelle
