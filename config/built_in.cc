/*
 * Builds the application's fixed configuration: package information with a parsed version, and an
 * AccessRules table holding the app and core permissions plus two built-in rules. One rule covers
 * the development-server origin in the main window; the other covers embedded pages in the
 * settings window. Further origins get a rule at run time through `add_remote_web_rule`, named
 * after the origin. `run_on_context_thread` runs a build function on a thread with a chosen stack
 * size and ends the process if the function throws.
 */
#include "config/built_in.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace lumarelle::config {

namespace {

// Every remote web rule, including the built-in `web-app` rule, grants exactly this list, so each
// remote origin gets the same commands as the development origin.
const char* const kRemoteRulePermissions[] = {
    "allow-capture-capabilities", "allow-capture-start",     "allow-capture-stop",
    "allow-capture-set-token",    "allow-capture-status",    "allow-names-start",
    "allow-names-stop",           "core:event:allow-listen", "core:event:allow-unlisten"};

// A window label: non-empty, letters, digits, "-", "/", ":" and "_".
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Accepts only strict major.minor.patch with nothing after it: "1.2.3" parses, while "1.2",
// "01.2.3" and "1.2.3-beta" fail.
Result<SemVer> parse_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The check comes before the multiply. A value of at most 100,000,000 grows to at most
      // 1,000,000,009, which is below 2^32, so unsigned arithmetic never wraps.
      if (value > 100000000) return Err("version number too large");
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    if (pos == start) return Err("invalid version " + std::string(text));
    // A leading zero is allowed only when the part is the single digit "0".
    if (pos - start > 1 && text[start] == '0') return Err("invalid version " + std::string(text));
    *parts[i] = value;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.')
        return Err("invalid version " + std::string(text));
      ++pos;
    }
  }
  if (pos != text.size()) return Err("invalid version " + std::string(text));
  return v;
}

std::vector<AccessRule> built_in_rules() {
  AccessRule web_app;
  web_app.identifier = "web-app";
  web_app.description = "The web app from the local development server in the main window";
  web_app.remote_origins = {std::string(kDevOrigin)};
  web_app.windows = {"main"};
  web_app.permissions.assign(std::begin(kRemoteRulePermissions), std::end(kRemoteRulePermissions));

  AccessRule settings_page;
  settings_page.identifier = "settings-page";
  settings_page.description = "The embedded server settings page in the settings window";
  settings_page.embedded_pages = true;
  settings_page.windows = {"settings"};
  settings_page.permissions = {"allow-settings-get", "allow-settings-set"};
  return {web_app, settings_page};
}

// Throws on a malformed `kVersion`, on an invalid window label, or when a rule names an unknown
// permission or a bad origin. Labels are checked here because `add` does not check them.
BuiltIn built_in() {
  auto version = parse_version(kVersion);
  if (!version) throw std::runtime_error(version.error());
  std::vector<Permission> permissions = app_permissions();
  // Core permissions go after the app permissions; `add` takes the first permission whose
  // identifier matches.
  for (Permission& p : core_permissions())
    permissions.push_back(std::move(p));
  auto rules = std::make_shared<AccessRules>(std::move(permissions));
  for (const AccessRule& rule : built_in_rules()) {
    for (const std::string& label : rule.windows) {
      if (!valid_label(label)) throw std::runtime_error("invalid window label " + label);
    }
    if (auto added = rules->add(rule); !added) throw std::runtime_error(added.error());
  }
  return BuiltIn{
      AppConfig{},
      PackageInfo{kProductName, *version, kIdentifier, kPackageName, kDescription, kAuthors},
      std::move(rules)};
}

std::string remote_rule_identifier(std::string_view origin) {
  std::string id = "remote-web-";
  for (size_t i = 0; i < origin.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(origin[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      id += char(c);
      continue;
    }
    id += '-';
    // One decoded character becomes one "-": skip the continuation bytes of a UTF-8 sequence.
    while (i + 1 < origin.size() && (static_cast<unsigned char>(origin[i + 1]) & 0xC0) == 0x80 &&
           c >= 0xC0) {
      ++i;
    }
  }
  return id;
}

AccessRule remote_web_rule(std::string_view origin) {
  AccessRule rule;
  rule.identifier = remote_rule_identifier(origin);
  rule.remote_origins = {std::string(origin)};
  rule.windows = {"main"};
  rule.permissions.assign(std::begin(kRemoteRulePermissions), std::end(kRemoteRulePermissions));
  return rule;
}

Result<void> add_remote_web_rule(AccessRules& rules, std::string_view address) {
  auto origin = origin_of(address);
  if (!origin) return Err(origin.error());
  // The development origin already has the built-in rule, so it is accepted without adding
  // anything.
  if (*origin == kDevOrigin) return {};
  return rules.add(remote_web_rule(*origin));
}

namespace {

// The job lives on the caller's stack. The thread writes `failed` and `failure`, and the caller
// reads them only after `pthread_join`, which orders those accesses.
struct ThreadJob {
  const std::function<void()>* build;
  std::string failure;
  bool failed = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

// Blocks until `build` returns. Exits with status 101 if `build` throws, and aborts if the thread
// cannot be created; it never returns after a failure.
void run_on_context_thread(const std::function<void()>& build) {
  ThreadJob job{&build, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::abort();
  }
  pthread_setname_np(thread, "lumarelle-ctx");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n",
                 job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace lumarelle::config
