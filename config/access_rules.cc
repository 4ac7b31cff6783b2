/*
 * Turns access rules into per-command lists of allowed callers and answers whether a bridge call
 * may proceed. `add` checks every origin and permission name first, then appends entries to the
 * granted and denied tables under the mutex. `check` reads both tables under the same mutex, so a
 * matching deny entry refuses a call that some grant would allow.
 */
#include "config/access_rules.h"

#include <algorithm>

#include "platform/url/url.h"

namespace lumarelle {

AccessRules::AccessRules(std::vector<Permission> permissions)
    : permissions_(std::move(permissions)) {}

Result<void> AccessRules::add(const AccessRule& rule) {
  // Resolve outside the lock: permissions and origins are checked before anything is added.
  std::vector<std::string> origins;
  for (const std::string& pattern : rule.remote_origins) {
    auto origin = config::origin_of(pattern);
    if (!origin) return Err("invalid remote origin " + pattern + ": " + origin.error());
    // An opaque origin serialises as "null", which would match every sandboxed frame.
    if (*origin == "null") return Err("invalid remote origin " + pattern + ": opaque origin");
    origins.push_back(*origin);
  }
  // These pointers stay valid because `permissions_` is const and never resized after
  // construction.
  std::vector<const Permission*> resolved;
  for (const std::string& id : rule.permissions) {
    auto it = std::find_if(permissions_.begin(), permissions_.end(),
                           [&](const Permission& p) { return p.identifier == id; });
    if (it == permissions_.end()) {
      return Err("permission " + id + " not found (access rule " + rule.identifier + ")");
    }
    resolved.push_back(&*it);
  }
  // There is one entry per kind of page: an embedded entry if `embedded_pages` is set, then one
  // entry per origin. A rule with neither produces no entries and grants nothing.
  std::vector<ResolvedEntry> kinds;
  if (rule.embedded_pages) kinds.push_back({rule.windows, true, {}});
  for (const std::string& origin : origins)
    kinds.push_back({rule.windows, false, origin});

  std::lock_guard lock(mutex_);
  // Every command of every named permission gets all entries appended. Adding the same rule again
  // appends duplicates, which change no check result.
  for (const Permission* p : resolved) {
    for (const std::string& command : p->commands_allowed) {
      auto& list = granted_[command];
      list.insert(list.end(), kinds.begin(), kinds.end());
    }
    for (const std::string& command : p->commands_denied) {
      auto& list = denied_[command];
      list.insert(list.end(), kinds.begin(), kinds.end());
    }
  }
  return {};
}

namespace {

// The caller's window must be listed. An embedded entry matches any embedded caller whatever its
// origin; an origin entry needs a non-embedded caller whose origin text is exactly equal.
bool matches(const ResolvedEntry& entry, const CallSource& source) {
  if (std::find(entry.windows.begin(), entry.windows.end(), source.window) == entry.windows.end())
    return false;
  if (entry.embedded) return source.embedded;
  return !source.embedded && entry.origin == source.origin;
}

bool any_match(const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& table,
               std::string_view command, const CallSource& source) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const ResolvedEntry& e) { return matches(e, source); });
}

}  // namespace

Result<void> AccessRules::check(std::string_view command, const CallSource& source) const {
  std::lock_guard lock(mutex_);
  // A command with no grant entry at all is refused, just like one with a matching deny entry.
  if (any_match(denied_, command, source) || !any_match(granted_, command, source)) {
    return Err(config::refusal_text(command));
  }
  return {};
}

std::vector<ResolvedEntry> AccessRules::entries(std::string_view command) const {
  std::lock_guard lock(mutex_);
  auto it = granted_.find(command);
  // Only grants are returned, and as a copy, so the caller holds nothing inside the guarded table.
  return it == granted_.end() ? std::vector<ResolvedEntry>{} : it->second;
}

}  // namespace lumarelle

namespace lumarelle::config {

std::string refusal_text(std::string_view command) {
  return std::string(command) + " not allowed: no access rule grants it to this window and page";
}

// Any path, query or fragment is dropped, so a full address and its bare origin give the same
// text.
Result<std::string> origin_of(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return Err(parsed.error());
  return parsed->origin();
}

}  // namespace lumarelle::config
