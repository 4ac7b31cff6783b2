/*
 * Routes the capture module's entry points to the backend, over the default device host or over a
 * host given to the factory.
 */
#include "capture/capture.h"

#include "capture/backend.h"

namespace lumarelle::capture {

CaptureFactory factory() {
  return factory(audio_device::default_host());
}

CaptureFactory factory(std::shared_ptr<audio_device::Host> host) {
  return std::make_shared<CaptureFactory::element_type>(
      [host = std::move(host)](SharedMixer mixer, StatusCallback status) {
        return backend::start(*host, std::move(mixer), std::move(status));
      });
}

Capabilities capabilities() {
  return backend::capabilities(*audio_device::default_host());
}

Capabilities request_permissions() {
  return capabilities();
}

Result<NamesWatchHandle> watch_names(NamesCallback callback) {
  callback = nullptr;
  return Err("Reading names from the meeting window is only available on macOS");
}

}  // namespace lumarelle::capture
