// The built-in configuration: identity, configuration values, the permission lists and the two
// built-in access rules, plus the run-time rule added for each origin the main window opens on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/access_rules.h"
#include "config/identity.h"

namespace lumarelle {

// What the application context takes from the built-in configuration.
struct BuiltIn {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<AccessRules> rules;  // the 18 + core permissions, the two built-in rules
};

}  // namespace lumarelle

namespace lumarelle::config {

// Builds and checks every built-in value. Throws std::runtime_error when one does not parse
// (the version, an origin pattern, a window label, a permission a rule names).
BuiltIn built_in();

// The two built-in rules, unresolved: the web-app rule (local development origin in window
// "main") and the settings-page rule (embedded pages in window "settings").
std::vector<AccessRule> built_in_rules();

// Parses "major.minor.patch".
Result<SemVer> parse_version(std::string_view text);

// "remote-web-" + the origin with every character other than an ASCII letter or digit (a
// UTF-8 sequence counting as one character) written "-".
std::string remote_rule_identifier(std::string_view origin);

// The run-time rule for the web app served from `origin` in window "main".
AccessRule remote_web_rule(std::string_view origin);

// Adds the run-time rule for the origin of `address` unless it is the local development origin
// (already granted). The error is the text to report in "capability for {} not added".
Result<void> add_remote_web_rule(AccessRules& rules, std::string_view address);

// Runs `build` on a thread with an 8 MiB stack and waits for it. When the thread cannot be
// started, writes "unable to create thread with 8MiB stack: <error>" and aborts. When `build`
// throws, writes one unprefixed line saying the application context failed during its
// creation and ends the process with exit code 101.
void run_on_context_thread(const std::function<void()>& build);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace lumarelle::config
