// Permissions: named grants of commands. The application's own list has one "allow-" and one
// "deny-" permission per command; the shell's own operations have permissions with the prefix
// "core:".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumarelle {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<std::string>> scope_allowed;
  std::optional<std::vector<std::string>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
  std::optional<unsigned> version;
};

}  // namespace lumarelle

namespace lumarelle::config {

// The nine commands the pages can call, in the order of the permission table.
inline constexpr const char* kCommands[] = {
    "capture_capabilities", "capture_set_token", "capture_start", "capture_status", "capture_stop",
    "names_start",          "names_stop",        "settings_get",  "settings_set"};

// The names under which the bridge checks the event operations.
inline constexpr const char* kEventListen = "plugin:event|listen";
inline constexpr const char* kEventUnlisten = "plugin:event|unlisten";
inline constexpr const char* kEventEmit = "plugin:event|emit";
inline constexpr const char* kEventEmitTo = "plugin:event|emit_to";

// "allow-" or "deny-" followed by the command with every "_" written "-".
std::string permission_id(bool allow, std::string_view command);

// The 18 permissions of the application, two per command (allow first), commands in the
// order of kCommands.
std::vector<Permission> app_permissions();

// The shell's own permissions ("core:event:allow-listen", ...). Present, granted by no rule
// except the two event subscription permissions.
std::vector<Permission> core_permissions();

}  // namespace lumarelle::config
