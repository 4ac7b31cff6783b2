/*
 * Serializes Capabilities into a JSON object with camelCase keys, in the fixed order ordered_json
 * keeps.
 */
#include "capture/capabilities.h"

namespace lumarelle {

void to_json(nlohmann::ordered_json& json, const Capabilities& capabilities) {
  // Resetting to an empty object discards whatever the target held before.
  json = nlohmann::ordered_json::object();
  json["platform"] = capabilities.platform;
  json["systemAudio"] = capabilities.system_audio;
  json["microphone"] = capabilities.microphone;
  json["screenRecordingPermission"] = capabilities.screen_recording_permission;
  json["microphonePermission"] = capabilities.microphone_permission;
  json["appVersion"] = capabilities.app_version;
}

}  // namespace lumarelle
