/*
 * Builds the JSON text of the three shell events and sends it through the application handle. Each
 * send catches std::exception, so a failing emit never reaches the engine or a watcher thread.
 * Payloads are ordered JSON, so keys keep their insertion order, and they are dumped compactly.
 */
#include "shell/events.h"

#include <exception>

namespace lumarelle {

namespace {

// Text that is not valid UTF-8 is sent with U+FFFD in its place rather than dropped.
std::string dump(const nlohmann::ordered_json& value) {
  // An indent of -1 gives one line with no added spaces or newlines.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void ShellEvents::status(const Status& status) {
  try {
    app_.emit(kStatusEvent, engine::status_json(status));
  } catch (const std::exception&) {
    // A sink swallows its own failures: the engine's state never depends on delivery.
  }
}

// Like status: a send failure is swallowed so the engine never sees it.
void ShellEvents::error(const std::string& message) {
  try {
    app_.emit(kErrorEvent, shell::error_payload(message));
  } catch (const std::exception&) {
  }
}

}  // namespace lumarelle

namespace lumarelle::shell {

std::string error_payload(const std::string& message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = message;
  return dump(payload);
}

std::string names_update_payload(const NamesUpdate& update) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["meetingId"] = update.meeting_id;
  // A missing application name is sent as JSON null, so the "app" key is always present.
  payload["app"] = update.app ? nlohmann::ordered_json(*update.app) : nullptr;
  payload["names"] = nlohmann::ordered_json::array();
  // Copies names in the watcher's order; an empty list gives [].
  for (const std::string& name : update.names)
    payload["names"].push_back(name);
  return dump(payload);
}

void emit_names_update(const app_shell::App& app, const std::string& meeting_id,
                       const std::optional<std::string>& app_name,
                       const std::vector<std::string>& names) {
  NamesUpdate update{meeting_id, app_name, names};
  try {
    app.emit(kNamesEvent, names_update_payload(update));
  } catch (const std::exception&) {
  }
}

NamesCallback names_callback(app_shell::App app, std::string meeting_id) {
  // Moves the handle and the id into the callback so it owns them on whatever thread calls it.
  return [app = std::move(app), meeting_id = std::move(meeting_id)](
             std::optional<std::string> app_name, std::vector<std::string> names) {
    emit_names_update(app, meeting_id, app_name, names);
  };
}

}  // namespace lumarelle::shell
