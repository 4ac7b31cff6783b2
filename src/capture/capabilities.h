// Capabilities: what "capture_capabilities" answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lumarelle {

struct Capabilities {
  std::string platform;                     // "linux" or "windows", fixed at build time
  bool system_audio = false;                // a default output device exists
  bool microphone = false;                  // a default input device exists
  std::string screen_recording_permission;  // "not_required"
  std::string microphone_permission;        // "unknown"
  std::string app_version;                  // the program's version

  bool operator==(const Capabilities&) const = default;
};

// {"platform", "systemAudio", "microphone", "screenRecordingPermission",
//  "microphonePermission", "appVersion"}, in this order.
void to_json(nlohmann::ordered_json& json, const Capabilities& capabilities);

}  // namespace lumarelle
