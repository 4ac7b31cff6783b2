// Access rules: which window, on which page, may call which command through the bridge.
//
// A rule (`AccessRule`) names permissions; the rules are held in resolved form, one entry per
// granted command with the window labels and the kind of page. The bridge asks `check` for
// every call before any command handler runs. Rules are added at run time on the main thread
// while calls are checked; the entries sit behind a lock, so a check sees the rules either
// before or after an addition.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/permissions.h"

namespace lumarelle {

struct AccessRule {
  std::string identifier;
  std::string description;
  std::vector<std::string> remote_origins;  // origin texts, e.g. "https://app.example.com"
  bool embedded_pages = false;              // pages served from the embedded page table
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;
};

// One resolved grant of one command.
struct ResolvedEntry {
  std::vector<std::string> windows;
  bool embedded = false;  // true: embedded pages; false: pages of `origin`
  std::string origin;
  friend bool operator==(const ResolvedEntry&, const ResolvedEntry&) = default;
};

// What the browser side knows about the caller of one bridge call. `origin` is the calling
// frame's origin as the web engine reports it (ASCII serialisation), never a value the page's
// script supplied.
struct CallSource {
  std::string window;
  std::string origin;
  bool embedded = false;
};

class AccessRules {
 public:
  // `permissions`: every permission a rule may name.
  explicit AccessRules(std::vector<Permission> permissions);
  AccessRules(const AccessRules&) = delete;
  AccessRules& operator=(const AccessRules&) = delete;

  // Resolves `rule` and adds its entries. Fails, adding nothing, when the rule names a
  // permission that is not defined or an origin that does not parse. Adding a rule again is
  // accepted and grants nothing new.
  Result<void> add(const AccessRule& rule);

  // Allowed, or the refusal text that names the command.
  Result<void> check(std::string_view command, const CallSource& source) const;

  // The resolved entries for one command name (a copy), for inspection.
  std::vector<ResolvedEntry> entries(std::string_view command) const;

  const std::vector<Permission>& permissions() const { return permissions_; }

 private:
  const std::vector<Permission> permissions_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> granted_;  // guarded by mutex_
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> denied_;   // guarded by mutex_
};

}  // namespace lumarelle

namespace lumarelle::config {

// The refusal text of a call that no rule grants.
std::string refusal_text(std::string_view command);

// The ASCII serialisation of the origin of an absolute address, or the parser's error.
Result<std::string> origin_of(std::string_view address);

}  // namespace lumarelle::config
