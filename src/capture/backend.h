// capture::backend: starts a recording's two sources over an audio device layer, and probes
// which default devices exist.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "capture/capabilities.h"
#include "capture/capture.h"
#include "common/result.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle::capture::backend {

// Opens system audio (what the default output device plays; source 0, "system") and then the
// microphone (the default input device; source 1, "microphone"). Each source fails on its own:
// when one starts and the other fails, `status` hears "Recording only {started}: {errors}" once
// and the start succeeds; when none starts, the errors joined by "; " are the error text.
// Runs on the engine's capture thread.
Result<std::pair<CaptureHandle, std::vector<std::string>>> start(audio_device::Host& host,
                                                                 SharedMixer mixer,
                                                                 StatusCallback status);

// Which default devices exist; opens no stream. Any thread.
Capabilities capabilities(audio_device::Host& host);

}  // namespace lumarelle::capture::backend
