// The three events the shell sends to every web view: "capture://status" and
// "capture://error" from the engine (ShellEvents, its EventSink) and "names://update" from a
// meeting-names watcher.
//
// Sending is fire-and-forget and allowed from any thread, also from several at once: the
// application shell hands the event to the main thread, which delivers it to every page that
// listens. A failure to send is ignored; nothing waits for a web view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "engine/event_sink.h"
#include "engine/status.h"
#include "platform/shell/app.h"

namespace lumarelle {

inline constexpr const char* kStatusEvent = "capture://status";
inline constexpr const char* kErrorEvent = "capture://error";
inline constexpr const char* kNamesEvent = "names://update";

// The payload of "names://update": {"meetingId", "app", "names"}, in this order.
struct NamesUpdate {
  std::string meeting_id;
  std::optional<std::string> app;  // the meeting application's name, when known
  std::vector<std::string> names;  // participants, in the watcher's order
};

// The engine's event sink: status snapshots and problems, to every web view.
class ShellEvents : public EventSink {
 public:
  explicit ShellEvents(app_shell::App app) : app_(std::move(app)) {}

  void status(const Status& status) override;
  void error(const std::string& message) override;

 private:
  const app_shell::App app_;  // copies are safe to use from any thread for emit()
};

}  // namespace lumarelle

namespace lumarelle::shell {

// {"message": <text>}
std::string error_payload(const std::string& message);
// {"meetingId": .., "app": .. or null, "names": [..]}
std::string names_update_payload(const NamesUpdate& update);

// Sends "names://update" for `meeting_id` with copies of the name and the names.
void emit_names_update(const app_shell::App& app, const std::string& meeting_id,
                       const std::optional<std::string>& app_name,
                       const std::vector<std::string>& names);

// The names callback handed to capture::watch_names: holds a copy of the application handle
// and of the meeting id, and calls emit_names_update on whatever thread the watcher uses.
NamesCallback names_callback(app_shell::App app, std::string meeting_id);

}  // namespace lumarelle::shell
