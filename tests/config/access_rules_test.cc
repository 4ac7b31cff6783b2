/*
 * Tests AccessRules using the built-in configuration and rules added at run time. For a CallSource
 * made of a window, an origin and an embedded flag, allowed_commands checks every known command
 * plus some near-miss names, and the result is compared with the exact expected grants. The cases
 * cover how origins match (scheme, host, port, case), which window a rule applies to, the embedded
 * flag, adding the same origin twice, rejected permissions, and deny overriding allow.
 */
#include "config/access_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/built_in.h"

namespace lumarelle {
namespace {

const char* const kWebAppCommands[] = {
    "capture_capabilities", "capture_set_token",   "capture_start",
    "capture_status",       "capture_stop",        "names_start",
    "names_stop",           "plugin:event|listen", "plugin:event|unlisten"};
const char* const kSettingsCommands[] = {"settings_get", "settings_set"};

// The embedded flag is false, so the origin text alone must earn any grant.
CallSource remote(std::string window, std::string origin) {
  return CallSource{std::move(window), std::move(origin), false};
}
// The flag is what marks a page as embedded; the same origin text without it is granted nothing.
CallSource embedded(std::string window) {
  return CallSource{std::move(window), "lumarelle://localhost", true};
}

std::vector<std::string> allowed_commands(const AccessRules& rules, const CallSource& source) {
  std::vector<std::string> all(std::begin(kWebAppCommands), std::end(kWebAppCommands));
  all.insert(all.end(), std::begin(kSettingsCommands), std::end(kSettingsCommands));
  // Near misses of real commands (other event or window operations, different case, a trailing
  // space, an unknown name); no expected list contains them, so granting any of them fails the
  // comparison.
  for (const char* extra : {"plugin:event|emit", "plugin:event|emit_to", "Capture_status",
                            "capture_status ", "unknown_command", "plugin:window|close"}) {
    all.push_back(extra);
  }
  std::vector<std::string> allowed;
  for (const std::string& command : all) {
    // Results keep the order of `all`, and the web-app and settings commands come first in their
    // own order, so comparing against kWebAppGrants also checks that order.
    if (rules.check(command, source)) allowed.push_back(command);
  }
  return allowed;
}

const std::vector<std::string> kWebAppGrants(std::begin(kWebAppCommands),
                                             std::end(kWebAppCommands));
const std::vector<std::string> kSettingsGrants(std::begin(kSettingsCommands),
                                               std::end(kSettingsCommands));
const std::vector<std::string> kNothing;

TEST(AccessCheck, BuiltInRulesGrantTheirWindowAndPageOnly) {
  BuiltIn built = config::built_in();
  struct Case {
    const char* name;
    CallSource source;
    const std::vector<std::string>& allowed;
  };
  const Case cases[] = {
      {"dev origin in main", remote("main", "http://localhost:5173"), kWebAppGrants},
      {"dev origin in settings", remote("settings", "http://localhost:5173"), kNothing},
      {"dev origin in another window", remote("other", "http://localhost:5173"), kNothing},
      {"numeric loopback is another origin", remote("main", "http://127.0.0.1:5173"), kNothing},
      {"other port", remote("main", "http://localhost:5174"), kNothing},
      {"https on the dev host", remote("main", "https://localhost:5173"), kNothing},
      {"embedded page in settings", embedded("settings"), kSettingsGrants},
      {"embedded page in main", embedded("main"), kNothing},
      {"embedded origin text without the embedded flag",
       remote("settings", "lumarelle://localhost"), kNothing},
      {"opaque origin in settings", remote("settings", "null"), kNothing},
      {"remote origin never opened", remote("main", "https://evil.example"), kNothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_commands(*built.rules, c.source), c.allowed) << c.name;
  }
}

TEST(AccessCheck, RefusalNamesTheCommand) {
  BuiltIn built = config::built_in();
  // A refusal carries an error text that names the refused command.
  auto refused = built.rules->check("capture_start", embedded("settings"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("capture_start"), std::string::npos) << refused.error();
  auto emit = built.rules->check("plugin:event|emit", remote("main", "http://localhost:5173"));
  ASSERT_FALSE(emit);
  EXPECT_NE(emit.error().find("plugin:event|emit"), std::string::npos);
}

TEST(AccessCheck, RunTimeRuleGrantsMainWindowOnItsOriginOnly) {
  BuiltIn built = config::built_in();
  // The test shows that only the origin of this URL is kept, with the host lowercased and the
  // path, query and fragment dropped.
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "https://App.Example.com/platform/?q=1#x"));
  AccessRules& rules = *built.rules;
  EXPECT_EQ(allowed_commands(rules, remote("main", "https://app.example.com")), kWebAppGrants);
  EXPECT_EQ(allowed_commands(rules, remote("settings", "https://app.example.com")), kNothing);
  EXPECT_EQ(allowed_commands(rules, remote("main", "http://app.example.com")), kNothing);
  EXPECT_EQ(allowed_commands(rules, remote("main", "https://app.example.com:8443")), kNothing);
  // Subdomains are not covered by the rule.
  EXPECT_EQ(allowed_commands(rules, remote("main", "https://sub.app.example.com")), kNothing);
  // The embedded page gains nothing from a remote rule.
  EXPECT_EQ(allowed_commands(rules, embedded("main")), kNothing);
  EXPECT_EQ(allowed_commands(rules, embedded("settings")), kSettingsGrants);
}

TEST(AccessCheck, AddingTheSameOriginAgainChangesNothing) {
  BuiltIn built = config::built_in();
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "https://app.example.com/a"));
  const size_t once = built.rules->entries("capture_start").size();
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "https://app.example.com/b?x#y"));
  EXPECT_EQ(allowed_commands(*built.rules, remote("main", "https://app.example.com")),
            kWebAppGrants);
  // This only requires that the entry count does not drop; what must stay the same is the set of
  // grants checked above.
  EXPECT_GE(built.rules->entries("capture_start").size(), once);
}

TEST(AccessCheck, DevOriginAddsNoRule) {
  BuiltIn built = config::built_in();
  const size_t before = built.rules->entries("capture_start").size();
  // The dev origin is already granted by the built-in rules, so adding it adds no entry.
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "http://localhost:5173/platform/"));
  EXPECT_EQ(built.rules->entries("capture_start").size(), before);
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "http://127.0.0.1:5173/"));
  EXPECT_EQ(built.rules->entries("capture_start").size(), before + 1);
}

TEST(AccessCheck, PortIsPartOfTheOriginUnlessDefault) {
  BuiltIn built = config::built_in();
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "https://app.example.com:443/x"));
  // An explicit :443 on https is the default port, so the rule matches the origin written without
  // a port.
  EXPECT_TRUE(built.rules->check("capture_start", remote("main", "https://app.example.com")));
  ASSERT_TRUE(config::add_remote_web_rule(*built.rules, "http://127.0.0.1:8080/"));
  EXPECT_TRUE(built.rules->check("capture_start", remote("main", "http://127.0.0.1:8080")));
  // The 8080 rule does not cover the same host on its default port.
  EXPECT_FALSE(built.rules->check("capture_start", remote("main", "http://127.0.0.1")));
}

TEST(AccessRules, UndefinedPermissionOrBadOriginAddsNothing) {
  BuiltIn built = config::built_in();
  AccessRule rule = config::remote_web_rule("https://x.example");
  rule.permissions.push_back("allow-everything");
  // One undefined permission makes add() reject the whole rule, with an error naming that
  // permission.
  auto added = built.rules->add(rule);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("allow-everything"), std::string::npos);
  // None of the rejected rule's valid permissions took effect either.
  EXPECT_FALSE(built.rules->check("capture_start", remote("main", "https://x.example")));

  EXPECT_FALSE(config::add_remote_web_rule(*built.rules, "not a url"));
  // A data URL has an opaque origin, so no rule is added for it.
  EXPECT_FALSE(config::add_remote_web_rule(*built.rules, "data:text/html,hi"));  // opaque
  EXPECT_FALSE(built.rules->check("capture_start", remote("main", "null")));
}

TEST(AccessRules, DenyingPermissionWins) {
  // Built from the app's permission set alone, so no built-in rule affects the result.
  AccessRules rules(config::app_permissions());
  AccessRule rule;
  rule.identifier = "t";
  rule.remote_origins = {"https://a.example"};
  rule.windows = {"main"};
  // Allow and deny for the same command in one rule: the deny wins, and the unrelated allow still
  // works.
  rule.permissions = {"allow-capture-start", "deny-capture-start", "allow-capture-stop"};
  ASSERT_TRUE(rules.add(rule));
  EXPECT_FALSE(rules.check("capture_start", remote("main", "https://a.example")));
  EXPECT_TRUE(rules.check("capture_stop", remote("main", "https://a.example")));
}

}  // namespace
}  // namespace lumarelle
