/*
 * Builds the permission lists. Each application command in kCommands gets an allow and a deny
 * permission named by permission_id. Each shell operation gets the same pair, with identifiers
 * prefixed "core:<module>:" and the grant naming the checked command "plugin:<module>|<op>".
 */
#include "config/permissions.h"

#include <algorithm>

namespace lumarelle::config {

std::string permission_id(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  // Only "_" is rewritten, so "capture_set_token" becomes "allow-capture-set-token".
  for (char c : command)
    id += c == '_' ? '-' : c;
  return id;
}

std::vector<Permission> app_permissions() {
  std::vector<Permission> list;
  // Nine commands give 18 entries, each allow placed just before its deny.
  for (const char* command : kCommands) {
    Permission allow;
    allow.identifier = permission_id(true, command);
    allow.commands_allowed = {command};
    list.push_back(std::move(allow));
    Permission deny;
    deny.identifier = permission_id(false, command);
    deny.commands_denied = {command};
    list.push_back(std::move(deny));
  }
  return list;
}

std::vector<Permission> core_permissions() {
  // Module, then the commands it checks. Each gets "core:<module>:allow-<op>" and
  // "core:<module>:deny-<op>".
  struct Group {
    const char* module;
    std::vector<const char*> ops;
  };
  // 13 operations in all, so the list holds 26 permissions.
  const Group groups[] = {
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"app", {"version", "name"}},
      {"window", {"close", "set_focus", "set_title"}},
      {"webview", {"reload", "navigate"}},
      {"menu", {"popup"}},
      {"path", {"resolve_directory"}},
  };
  std::vector<Permission> list;
  for (const Group& g : groups) {
    for (const char* op : g.ops) {
      // For example, "emit_to" is checked as "plugin:event|emit_to" (kEventEmitTo), while its
      // identifier is "core:event:allow-emit-to".
      const std::string checked = std::string("plugin:") + g.module + "|" + op;
      const std::string prefix = std::string("core:") + g.module + ":";
      Permission allow;
      allow.identifier = prefix + permission_id(true, op);
      allow.commands_allowed = {checked};
      list.push_back(std::move(allow));
      Permission deny;
      deny.identifier = prefix + permission_id(false, op);
      deny.commands_denied = {checked};
      list.push_back(std::move(deny));
    }
  }
  return list;
}

}  // namespace lumarelle::config
