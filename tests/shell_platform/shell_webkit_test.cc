// The application shell in real web views on the test display: the bridge in remote and
// embedded pages, the access check of every call, events, windows, menus and the settings
// page. Skipped unless LUMARELLE_TEST_DISPLAY is set (scripts/services.sh start_xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/built_in.h"
#include "config/window_icons.h"
#include "platform/shell/app.h"
#include "platform/shell/native.h"
#include "settings/settings.h"
#include "support/node_server.h"
#include "ui/embedded_pages.h"

namespace lumarelle::app_shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the main loop until `done` or the limit passes; answers `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // done is checked before each iteration, so a condition that is already true returns at once
  // without running the loop.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes each iteration non-blocking, so a quiet loop never stalls past the deadline; the
    // 1 ms sleep keeps the poll from spinning a core.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits for the deadline itself as the condition; the extra second on the limit keeps pump_until
// from giving up before the deadline is reached.
void pump_for(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + 1s);
}

// Runs `body` as an async function in the window's main frame; answers its result as JSON
// (null for undefined), or nullopt when the script failed.
std::optional<json> call_js(const Window& window, const std::string& body) {
  // The callback below writes into this state; done is what pump_until waits for, and result stays
  // empty when the script failed.
  struct State {
    bool done = false;
    std::optional<json> result;
  } state;
  WebKitWebView* view = native_web_view(window);
  // A window with no web view gives nullopt, the same as a failed script.
  if (view == nullptr) return std::nullopt;
  // body becomes the body of an async function, so it may await and return a value; -1 marks a
  // null-terminated string, and the four nulls pass no arguments, the default script world, no
  // source URI and no cancellable.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) {
          // The value is serialised with no indentation; a null text, as for undefined, becomes
          // JSON null as the header promises.
          char* text = jsc_value_to_json(value, 0);
          s->result = text != nullptr ? json::parse(text) : json(nullptr);
          g_free(text);
          g_object_unref(value);
        } else {
          // A script that threw or rejected fails the test here and leaves result empty.
          ADD_FAILURE() << "script failed: " << (error ? error->message : "?");
          g_clear_error(&error);
        }
        // done is set on both branches, so the pump below stops as soon as the callback has run.
        s->done = true;
      },
      &state);
  // After the 20-second default limit the helper gives up and answers nullopt.
  if (!pump_until([&] { return state.done; })) return std::nullopt;
  return state.result;
}

// True once the window has a web view that is not loading and whose URL starts with url_prefix;
// the empty default prefix matches any URL.
bool wait_loaded(const Window& window, const std::string& url_prefix = "") {
  return pump_until([&] {
    WebKitWebView* view = native_web_view(window);
    return view != nullptr && !webkit_web_view_is_loading(view) &&
           window.url().starts_with(url_prefix);
  });
}

// The text of the element with the id in the window's page.
std::string text_of(const Window& w, const std::string& id) {
  // A missing element makes the script throw, which the value_or turns into an empty string.
  return call_js(w, "return document.getElementById('" + id + "').textContent;")
      .value_or("")
      .get<std::string>();
}

// One bridge call from the window's main frame: {"ok": value} or {"err": text}.
json invoke_in(const Window& window, const std::string& command,
               const json& args = json::object()) {
  // The command is passed through a JSON dump so it becomes a quoted, escaped script literal, and
  // args becomes an object literal; a thrown error is caught and returned as text, so a refusal
  // comes back as {"err": ...} instead of failing the script.
  auto r = call_js(window, "try { return {ok: await window.__TAURI__.core.invoke(" +
                               json(command).dump() + ", " + args.dump() +
                               ")}; } catch (e) { return {err: String(e)}; }");
  // A script that failed outright is reported as its own err text.
  return r.value_or(json{{"err", "script failed"}});
}

// What the handler saw for one call; the access tests compare window and origin against the page
// that made it.
struct Call {
  std::string command;
  std::string window;
  std::string origin;
};

// The nine commands allowed_in probes, in the order its result lists them.
const char* const kCommands[] = {"capture_capabilities", "capture_set_token", "capture_start",
                                 "capture_status",       "capture_stop",      "names_start",
                                 "names_stop",           "settings_get",      "settings_set"};

// Each test gets a fresh temporary root for the XDG directories, two page servers that give two
// origins, and an App whose invoke handler records every call that reaches it.
class ShellWebkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the test display every test of the fixture is skipped, before any directory or
    // server is made.
    if (getenv("LUMARELLE_TEST_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no test display (LUMARELLE_TEST_DISPLAY unset)";
    }
    // Under the build directory: the web engine's helper processes may still write their
    // caches there for a moment after the test has removed it.
    const auto base = std::filesystem::path(LUMARELLE_BINARY_DIR) / "test-tmp";
    // mkdtemp fills in the XXXXXX of the template in place, so on success tmpl holds the path of
    // the new directory.
    std::filesystem::create_directories(base);
    std::string tmpl = (base / "shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The XDG variables point into the temporary root, so the app's data, config and cache stay
    // out of the real home directory.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    std::filesystem::create_directories(root_ / "cache");
    // Two servers of the same script give two separate origins; only the first gets an access
    // rule, so pages of the second act as a foreign origin.
    site_ = std::make_unique<testing::NodeServer>("shell_pages.mjs");
    other_site_ = std::make_unique<testing::NodeServer>("shell_pages.mjs");
    ASSERT_TRUE(site_->running() && other_site_->running());

    BuiltIn built = config::built_in();
    // The remote rule covers the first server's /app page; its window limits are set by
    // add_remote_web_rule, and the tests show it serving only window "main".
    ASSERT_TRUE(config::add_remote_web_rule(*built.rules, site_->base_url() + "/app"));
    // The hook runs before build, so rules a subclass adds are part of the app the test uses.
    customize_rules(*built.rules);
    Builder builder;
    // The handler runs only for calls that passed the access check; tests that expect refusals
    // check that calls() stayed empty.
    builder.invoke_handler([this](App&, Invoke& call) { return handle(call); });
    auto app =
        builder.build(make_context(std::move(built), ui::embedded_pages(), config::window_icons()));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  void TearDown() override {
    // Threads that answer capture_status later are joined first, so no responder is still running
    // once the app is gone.
    for (auto& t : threads_)
      t.join();
    if (app_) {
      // The loop is pumped after exit so the shell can handle the closing of its windows before
      // the directory is removed.
      app_->exit();
      pump_for(100ms);
    }
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing during teardown.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  virtual void customize_rules(AccessRules&) {}

  // Each command exercises one way of answering: at once, with a rejection from set_error_, later
  // from another thread, never, or by returning false.
  bool handle(Invoke& call) {
    {
      std::lock_guard lock(mutex_);
      // Recorded under mutex_ before any answer, so calls that get no answer or are reported not
      // found still appear in calls().
      calls_.push_back({call.command, call.window, call.origin});
    }
    if (call.command == "settings_get") {
      call.responder.resolve(settings_view_);
    } else if (call.command == "settings_set") {
      if (set_error_.empty()) {
        call.responder.resolve(nullptr);
      } else {
        call.responder.reject(set_error_);
      }
    } else if (call.command == "capture_status") {
      // Answered from another thread, as the asynchronous commands are.
      threads_.emplace_back([r = std::move(call.responder)]() mutable {
        std::this_thread::sleep_for(20ms);
        r.resolve(json{{"recording", false}, {"from", "thread"}});
      });
    } else if (call.command == "capture_stop") {
      // Dropped without an answer.
    } else if (call.command == "names_stop") {
      // Returning false makes the page see "command names_stop not found", as the remote-page test
      // shows.
      return false;
    } else {
      // Any other command is answered with its own name, so a page can tell which command
      // answered.
      call.responder.resolve(call.command);
    }
    return true;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Window open(const std::string& label, WebviewUrl url, int width = 640, int height = 400) {
    // The label is used as the title too; the trailing braces give no minimum size.
    auto w = app_->create_window(WindowSpec{label, std::move(url), label, width, height, {}});
    EXPECT_TRUE(w) << w.error();
    EXPECT_TRUE(wait_loaded(*w));
    return *w;
  }

  // Both helpers build the URL from a server's base address plus a path written by the test, and
  // dereference the parse result without checking it.
  url::Url site_url(const std::string& path) { return *url::parse(site_->base_url() + path); }
  url::Url other_url(const std::string& path) {
    return *url::parse(other_site_->base_url() + path);
  }

  // The commands (of the nine, plus event subscription and emission) that the window's page
  // may call.
  std::vector<std::string> allowed_in(const Window& w) {
    std::vector<std::string> allowed;
    // A command counts as allowed when it answered ok, or failed with any text but a refusal:
    // capture_stop and names_stop fail with other texts yet still reached the handler.
    std::vector<std::string> all(std::begin(kCommands), std::end(kCommands));
    for (const std::string& command : all) {
      json r = invoke_in(w, command);
      if (r.contains("ok") ||
          r["err"].get<std::string>().find("not allowed") == std::string::npos) {
        allowed.push_back(command);
      } else {
        // A refusal must name the command it refused.
        EXPECT_NE(r["err"].get<std::string>().find(command), std::string::npos) << r.dump();
      }
    }
    // Subscription is probed through the event API, emission through the raw plugin command; each
    // adds its own name to the list when it succeeds.
    json listen = call_js(w,
                          "try { await window.__TAURI__.event.listen('x', () => {}); "
                          "return 'ok'; } catch (e) { return String(e); }")
                      .value_or("failed");
    if (listen == "ok") allowed.push_back("listen");
    json emit = invoke_in(w, "plugin:event|emit", {{"event", "x"}, {"payload", 1}});
    if (emit.contains("ok")) allowed.push_back("emit");
    return allowed;
  }

  std::filesystem::path root_;
  std::unique_ptr<testing::NodeServer> site_, other_site_;
  std::optional<App> app_;
  std::mutex mutex_;
  // Filled by handle and read through calls(), both under mutex_.
  std::vector<Call> calls_;  // guarded by mutex_
  // The threads started for capture_status, joined in TearDown.
  std::vector<std::thread> threads_;
  // What settings_get answers: no address, source "none" and an empty config path; tests replace
  // it before opening the settings page.
  nlohmann::ordered_json settings_view_ = settings::to_json(SettingsView{std::nullopt, "none", ""});
  // Empty means settings_set succeeds; any other text is sent back as the rejection.
  std::string set_error_;
};

// A remote page in window "main" and the embedded page in window "settings" must both expose
// invoke, listen and unlisten as functions.
TEST_F(ShellWebkitTest, BridgeExistsInRemoteAndEmbeddedPages) {
  Window main = open("main", WebviewUrl::external(site_url("/app")));
  Window settings = open("settings", WebviewUrl::app("index.html"));
  for (const Window& w : {main, settings}) {
    auto kinds = call_js(w,
                         "return [typeof window.__TAURI__.core.invoke, "
                         "typeof window.__TAURI__.event.listen, "
                         "typeof window.__TAURI__.event.unlisten];");
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds, json::parse(R"(["function","function","function"])")) << w.label();
  }
  // An embedded page loads from the app scheme with host localhost, which is also the origin the
  // handler records for it.
  EXPECT_EQ(settings.url(), "lumarelle://localhost/index.html");
  EXPECT_EQ(call_js(settings, "return document.title;").value(), "Lumarelle \u00b7 Server");
}

TEST_F(ShellWebkitTest, EmbeddedPageInSettingsWindowMayCallExactlyTheTwoSettingsCommands) {
  Window settings = open("settings", WebviewUrl::app("index.html"));
  // The page's own settings_get at load, answered.
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
  const size_t before = calls().size();
  EXPECT_EQ(allowed_in(settings), (std::vector<std::string>{"settings_get", "settings_set"}));
  auto seen = calls();
  // Exactly two new calls: only the two allowed probes reached the handler, while the other seven,
  // the subscription and the emission were refused before it.
  ASSERT_EQ(seen.size(), before + 2);
  for (size_t i = before; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].window, "settings");
    EXPECT_EQ(seen[i].origin, "lumarelle://localhost");
  }
}

// The embedded page gets its commands only in window "settings"; in "other" and even in "main"
// everything is refused, its own load-time settings_get included.
TEST_F(ShellWebkitTest, EmbeddedPageInAnotherWindowIsRefusedEverything) {
  Window other = open("other", WebviewUrl::app("index.html"));
  Window main = open("main", WebviewUrl::app("index.html"));
  EXPECT_EQ(allowed_in(other), std::vector<std::string>{});
  EXPECT_EQ(allowed_in(main), std::vector<std::string>{});
  EXPECT_TRUE(calls().empty()) << "a refused call reached the handler";
}

TEST_F(ShellWebkitTest, RemotePageGetsItsRuleOnlyInTheMainWindow) {
  Window main = open("main", WebviewUrl::external(site_url("/app")));
  const std::vector<std::string> web_app = {
      "capture_capabilities", "capture_set_token", "capture_start", "capture_status",
      "capture_stop",         "names_start",       "names_stop",    "listen"};
  // The remote rule gives the seven capture and names commands plus subscription, but not the
  // settings commands and not emission.
  EXPECT_EQ(allowed_in(main), web_app);
  // Answers: from another thread, dropped, and not handled.
  EXPECT_EQ(invoke_in(main, "capture_status"),
            (json{{"ok", {{"recording", false}, {"from", "thread"}}}}));
  // The responder that capture_stop's handler dropped comes back to the page as an error naming
  // the command.
  EXPECT_EQ(invoke_in(main, "capture_stop"),
            (json{{"err", "command capture_stop gave no answer"}}));
  EXPECT_EQ(invoke_in(main, "names_stop"), (json{{"err", "command names_stop not found"}}));
  // Arguments reach the handler, which echoes the command name.
  EXPECT_EQ(invoke_in(main, "capture_start", {{"meetingId", "m"}}),
            (json{{"ok", "capture_start"}}));
  // A body that is not an object is refused by the bridge.
  auto odd =
      call_js(main,
              "try { return {ok: await window.__TAURI__.core.invoke('capture_start', [1])}; }"
              " catch (e) { return {err: String(e)}; }");
  // The bridge refuses a body that is not an object.
  EXPECT_TRUE(odd.value().contains("err"));

  Window settings = open("settings", WebviewUrl::external(site_url("/app")));
  // The same page in window "settings" is refused everything, so the rule depends on the window
  // label as well as the origin.
  EXPECT_EQ(allowed_in(settings), std::vector<std::string>{});
}

TEST_F(ShellWebkitTest, PageOnAnotherOriginIsRefused) {
  Window main = open("main", WebviewUrl::external(other_url("/app")));
  // The second server's origin has no rule, and none of its calls reach the handler.
  EXPECT_EQ(allowed_in(main), std::vector<std::string>{});
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShellWebkitTest, CrossOriginFrameIsRefusedSameOriginFrameIsNot) {
  const std::string cross = other_site_->base_url() + "/probe?cmd=capture_start";
  const std::string same = site_->base_url() + "/probe?cmd=capture_start";
  // The cross-origin frame runs first and must be refused; the same-origin frame runs second and
  // must be answered.
  for (const auto& [src, allowed] : {std::pair{cross, false}, std::pair{same, true}}) {
    Window main = open("main", WebviewUrl::external(site_url("/frame?src=" + src)));
    json results;
    ASSERT_TRUE(pump_until([&] {
      // The main page's frameResults array holds the outcome the frame reported; the pump waits
      // until it has any entry.
      results = call_js(main, "return window.frameResults;").value_or(json::array());
      return results.is_array() && !results.empty();
    }));
    ASSERT_EQ(results.size(), 1u) << results.dump();
    if (allowed) {
      EXPECT_EQ(results[0]["ok"], "capture_start") << results.dump();
    } else {
      ASSERT_TRUE(results[0].contains("err")) << results.dump();
      EXPECT_NE(results[0]["err"].get<std::string>().find("capture_start not allowed"),
                std::string::npos);
    }
    // The window is closed and the test waits until it is gone, since a second window with the
    // same label would be refused.
    ASSERT_TRUE(main.close());
    pump_until([&] { return !app_->get_window("main"); });
  }
  auto seen = calls();
  // Only the same-origin frame's call reached the handler, recorded with the first server's
  // origin.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, site_->base_url());
}

TEST_F(ShellWebkitTest, CommandNameThatIsNotUtf8IsRefusedByName) {
  // Any page may send any bytes as the command's name; the refusal names it with U+FFFD.
  Window main = open("main", WebviewUrl::external(site_url("/app")));
  for (const char* method : {"POST", "GET"}) {
    // The fetch goes straight to the IPC scheme, past the bridge script; %FF decodes to the byte
    // 0xFF, not valid UTF-8, so the refusal text must show U+FFFD where it stood, for both POST
    // and GET.
    auto r = call_js(main, std::string("const r = await fetch('lumarelle-ipc://localhost/a%FFb', "
                                       "{method: '") +
                               method + "'}); return [r.status, await r.text()];");
    ASSERT_TRUE(r) << method;
    // Both methods are answered with status 403 and a JSON string holding the refusal text.
    EXPECT_EQ((*r)[0], 403) << method;
    EXPECT_EQ(json::parse((*r)[1].get<std::string>()).get<std::string>(),
              config::refusal_text("a\uFFFDb"))
        << method;
  }
  // The bridge still works afterwards, and the single recorded call shows that neither raw fetch
  // reached the handler.
  EXPECT_EQ(invoke_in(main, "capture_start"), (json{{"ok", "capture_start"}}));
  EXPECT_EQ(calls().size(), 1u);
}

// Access is checked against the origin the page has now: the same window is refused once it has
// moved to the second server.
TEST_F(ShellWebkitTest, PageThatNavigatedAwayIsRefused) {
  Window main = open("main", WebviewUrl::external(site_url("/app")));
  EXPECT_TRUE(invoke_in(main, "capture_start").contains("ok"));
  // The result is not used, as the navigation replaces the page that ran the script.
  call_js(main, "location.href = " + json(other_site_->base_url() + "/app").dump() + ";");
  ASSERT_TRUE(wait_loaded(main, other_site_->base_url()));
  json r = invoke_in(main, "capture_start");
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"].get<std::string>().find("capture_start"), std::string::npos);
  // Only the call made before the navigation reached the handler.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ShellWebkitTest, HttpsPageReachesTheBridge) {
  // The web app is served over https: its calls to the bridge must not count as mixed content.
  const std::string key = (root_ / "key.pem").string(), cert = (root_ / "cert.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  testing::NodeServer tls("shell_pages.mjs", {"--tls", key, cert});
  ASSERT_TRUE(tls.running());
  const std::string base = "https://127.0.0.1:" + std::to_string(tls.port());
  // The rule for the https origin is added to the running app through access_rules(), after build.
  ASSERT_TRUE(config::add_remote_web_rule(app_->access_rules(), base + "/app"));
  // about:blank gives a web view whose context can be set up before the https page loads.
  Window main = open("main", WebviewUrl::external(*url::parse("about:blank")));
  WebKitWebContext* context = webkit_web_view_get_context(native_web_view(main));
  // The self-signed certificate is accepted by ignoring TLS errors; the setter is deprecated,
  // hence the warning guards around it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(context), WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_TRUE(main.navigate(*url::parse(base + "/app")));
  ASSERT_TRUE(wait_loaded(main, base));
  EXPECT_EQ(invoke_in(main, "capture_start"), (json{{"ok", "capture_start"}}));
  // The recorded origin is the https scheme, host and port of the page.
  EXPECT_EQ(calls().back().origin, base);
  // settings_get stays refused: the rule for the web app does not include the settings commands.
  json refused = invoke_in(main, "settings_get");
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
}

// Adds a rule that lets the embedded page subscribe and unsubscribe in windows "settings" and
// "second", next to the remote rule for "main".
class ShellEventsTest : public ShellWebkitTest {
 protected:
  // Event subscription for the embedded page in windows "settings" and "second" too.
  void customize_rules(AccessRules& rules) override {
    AccessRule rule;
    rule.identifier = "test-events";
    rule.embedded_pages = true;
    rule.windows = {"settings", "second"};
    rule.permissions = {"core:event:allow-listen", "core:event:allow-unlisten"};
    ASSERT_TRUE(rules.add(rule));
  }
};

// Each listening page keeps its events in window.got and the unlisten function in window.stop, and
// answers "ok" or the error text.
const char* const kCollect =
    "window.got = []; try { window.stop = await window.__TAURI__.event.listen("
    "'capture://error', (e) => window.got.push(e)); return 'ok'; } catch (e) { return String(e); }";

TEST_F(ShellEventsTest, EventsReachEveryWebViewThatListens) {
  Window main = open("main", WebviewUrl::external(site_url("/app")));
  Window settings = open("settings", WebviewUrl::app("index.html"));
  Window second = open("second", WebviewUrl::app("index.html"));
  // Window "deaf" is not named in the events rule, so its subscription is refused.
  Window deaf = open("deaf", WebviewUrl::app("index.html"));  // its subscription is refused
  for (const Window& w : {main, settings, second})
    ASSERT_EQ(call_js(w, kCollect).value(), "ok");
  const std::string refused = call_js(deaf, kCollect).value_or("").get<std::string>();
  EXPECT_NE(refused.find("plugin:event|listen not allowed"), std::string::npos) << refused;

  // Quotes, a backslash, a newline, a non-ASCII letter and a closing script tag check that the
  // payload reaches every page unchanged.
  const std::string message = "quote \" backslash \\ line\nbreak \u00e9 </script>";
  // Emission runs on a thread other than the main loop's; delivery is only seen once the loop is
  // pumped below.
  std::thread sender([&] {
    app_->emit("capture://error", json{{"message", message}}.dump());
    // Nobody listens to this event, so each page must end with exactly one entry, not two.
    app_->emit("capture://status", "{\"recording\":true}");  // nobody listens to this one
  });
  sender.join();
  for (const Window& w : {main, settings, second}) {
    json got;
    ASSERT_TRUE(pump_until([&] {
      got = call_js(w, "return window.got;").value_or(json::array());
      return !got.empty();
    })) << w.label();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["event"], "capture://error");
    EXPECT_EQ(got[0]["payload"], (json{{"message", message}}));
  }
  // Another 200 ms of the loop shows the refused window still got nothing.
  pump_for(200ms);
  EXPECT_EQ(call_js(deaf, "return window.got.length;").value(), 0);

  // After unlisten, and after the page was reloaded, nothing more arrives.
  call_js(main, "await window.stop(); return 1;");
  ASSERT_TRUE(settings.reload());
  ASSERT_TRUE(wait_loaded(settings));
  // The reloaded page has lost window.got, so it is set to an empty array to make its length
  // readable.
  call_js(settings, "window.got = []; return 1;");
  app_->emit("capture://error", "{\"message\":\"second\"}");
  json second_got;
  ASSERT_TRUE(pump_until([&] {
    second_got = call_js(second, "return window.got;").value_or(json::array());
    // Window "second" holds the first event plus the new one.
    return second_got.size() == 2;
  }));
  pump_for(200ms);
  // main stays at its one earlier event and the reloaded settings page at none.
  EXPECT_EQ(call_js(main, "return window.got.length;").value(), 1);
  EXPECT_EQ(call_js(settings, "return window.got.length;").value(), 0);
}

// The shell dispatches events into a page's main frame. A frame of the allowed origin that
// listens gets them when the main frame has its origin; below a main frame of another origin it
// could never get them, so its subscription is refused instead of answered with success.
TEST_F(ShellWebkitTest, EventsReachAListeningFrameOfTheMainFramesOrigin) {
  const std::string listener = site_->base_url() + "/listener?event=capture://status";
  struct Case {
    url::Url page;
    bool served;
  };
  const Case cases[] = {
      {site_url("/frame?src=" + listener), true},
      {other_url("/frame?src=" + listener), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.href());
    Window main = open("main", WebviewUrl::external(c.page));
    // Pumps until at least count entries are there, and answers what it found even after a
    // timeout, so the assertions show the actual contents.
    const auto results = [&](std::size_t count) {
      json found;
      pump_until([&] {
        found = call_js(main, "return window.frameResults;").value_or(json::array());
        return found.is_array() && found.size() >= count;
      });
      return found;
    };
    json first = results(1);
    ASSERT_FALSE(first.empty());
    if (c.served) {
      // Under a main frame of its own origin the subscription succeeds and the emitted event
      // arrives as the frame's second entry.
      EXPECT_EQ(first[0], (json{{"listen", "ok"}}));
      app_->emit("capture://status", "{\"recording\":true}");
      json got = results(2);
      ASSERT_EQ(got.size(), 2u) << got.dump();
      EXPECT_EQ(got[1], (json{{"payload", {{"recording", true}}}}));
    } else {
      EXPECT_EQ(first[0]["listen"], "failed") << first.dump();
      EXPECT_EQ(first[0]["err"],
                "events reach a frame only when it has the origin of the page's main frame");
      app_->emit("capture://status", "{\"recording\":true}");
      // Under the other origin the frame's subscription was refused, and after 300 ms no event has
      // been added.
      pump_for(300ms);
      EXPECT_EQ(results(1).size(), 1u);
    }
    // Closed and awaited so the next case can create window "main" again.
    ASSERT_TRUE(main.close());
    pump_until([&] { return !app_->get_window("main"); });
  }
}

// The same holds when the frame calls the bridge's subscription itself, past the bridge
// script: the shell refuses it with the same text, and no event reaches the main frame of the
// other origin. Below a main frame of its own origin the same call is accepted.
TEST_F(ShellWebkitTest, RawSubscriptionFromAFrameOfAnotherOriginThanTheMainFrameIsRefused) {
  // This frame subscribes through the bridge's raw command itself; window.seen in the main page
  // shows what reached the main frame.
  const std::string raw = site_->base_url() + "/rawlisten?event=capture://status";
  struct Case {
    url::Url page;
    bool served;
  };
  const Case cases[] = {
      {site_url("/frame?spy=1&src=" + raw), true},
      {other_url("/frame?spy=1&src=" + raw), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.href());
    Window main = open("main", WebviewUrl::external(c.page));
    json results;
    ASSERT_TRUE(pump_until([&] {
      results = call_js(main, "return window.frameResults;").value_or(json::array());
      return results.is_array() && !results.empty();
    }));
    const auto seen = [&] { return call_js(main, "return window.seen;").value_or(json()); };
    // The event is emitted in both cases, right after the frame reported its result.
    app_->emit("capture://status", "{\"recording\":true,\"meetingId\":\"m-1\"}");
    if (c.served) {
      EXPECT_EQ(results[0], (json{{"raw", "ok"}}));
      // Same origin: exactly one event reaches the main frame.
      EXPECT_TRUE(pump_until([&] { return seen().size() == 1; })) << seen().dump();
    } else {
      EXPECT_EQ(results[0]["raw"], "failed") << results.dump();
      EXPECT_EQ(results[0]["err"],
                "events reach a frame only when it has the origin of the page's main frame");
      pump_for(300ms);
      // Other origin: after 300 ms nothing has reached the main frame.
      EXPECT_EQ(seen(), json::array());
    }
    ASSERT_TRUE(main.close());
    pump_until([&] { return !app_->get_window("main"); });
  }
}

TEST_F(ShellWebkitTest, WindowsByLabelSizeNavigateFocusAndClose) {
  auto created = app_->create_window(WindowSpec{
      "settings", WebviewUrl::app("index.html"), "Lumarelle \u00b7 Server", 560, 340, {}});
  ASSERT_TRUE(created);
  ASSERT_TRUE(wait_loaded(*created));
  // The size may be applied after the load, so the test waits for it before checking the final
  // value.
  pump_until([&] { return created->inner_size() == std::pair{560, 340}; });
  EXPECT_EQ(created->inner_size(), (std::pair{560, 340}));
  EXPECT_EQ(created->title(), "Lumarelle \u00b7 Server");
  // A second window with an existing label is refused.
  EXPECT_FALSE(app_->create_window(
      WindowSpec{"settings", WebviewUrl::app("index.html"), "x", 100, 100, {}}));

  // std::pair{720, 520} is the minimum size of the main window.
  auto main = app_->create_window(WindowSpec{"main", WebviewUrl::external(site_url("/app")),
                                             "Lumarelle", 1280, 860, std::pair{720, 520}});
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_loaded(*main));
  pump_until([&] { return main->inner_size() == std::pair{1280, 860}; });
  EXPECT_EQ(main->inner_size(), (std::pair{1280, 860}));
  // A resize below the minimum is asked for; after 300 ms each side must still be at least its
  // minimum.
  gtk_window_resize(native_window(*main), 200, 200);
  pump_for(300ms);
  EXPECT_GE(main->inner_size().first, 720);
  EXPECT_GE(main->inner_size().second, 520);

  auto found = app_->get_window("main");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->navigate(site_url("/probe?cmd=x")));
  ASSERT_TRUE(wait_loaded(*found, site_->base_url() + "/probe"));
  // After navigating, the window keeps the title it was created with rather than taking the
  // page's.
  EXPECT_EQ(found->title(), "Lumarelle");  // the window keeps its title
  ASSERT_TRUE(found->set_focus());
  // The settings window and main.
  EXPECT_EQ(app_->windows().size(), 2u);

  ASSERT_TRUE(found->close());
  ASSERT_TRUE(pump_until([&] { return !app_->get_window("main"); }));
  // The Window value outlives its window: reload answers false and navigate answers the error
  // "window not found".
  EXPECT_FALSE(found->reload());
  EXPECT_EQ(found->navigate(site_url("/app")).error(), "window not found");
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(ShellWebkitTest, MenuBarInEveryWindowSendsIdEvents) {
  std::vector<std::string> ids;
  // The callback receives the id of the item that was activated.
  app_->on_menu_event([&](App&, const std::string& id) { ids.push_back(id); });
  Window first = open("main", WebviewUrl::external(site_url("/app")));
  Menu menu = Menu::default_menu("Lumarelle");
  auto item = MenuItem::with_id("reload", "Reload", true, "CmdOrCtrl+R");
  ASSERT_TRUE(item);
  // append adds "Reload" as a fifth top-level entry after the four submenus.
  menu.append(*item);
  ASSERT_TRUE(std::get<Submenu>(menu.entries()[0]).insert(PredefinedItem::separator(), 1));
  // The menu is set while one window is open and a second is opened after it; both must show the
  // same bar.
  ASSERT_TRUE(app_->set_menu(menu));
  Window second = open("settings", WebviewUrl::app("index.html"));
  for (const Window& w : {first, second}) {
    GtkMenuBar* bar = native_menu_bar(w);
    ASSERT_NE(bar, nullptr) << w.label();
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    std::vector<std::string> labels;
    for (GList* l = children; l != nullptr; l = l->next) {
      labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"File", "Edit", "Window", "Help", "Reload"}));
    // Activating the last bar item, Reload, in each window adds one "reload" id per window.
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(children)->data));
    g_list_free(children);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"reload", "reload"}));
  // The accelerator acts too.
  EXPECT_TRUE(
      gtk_accel_groups_activate(G_OBJECT(native_window(first)), GDK_KEY_r, GDK_CONTROL_MASK));
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(ShellWebkitTest, DirectoriesStateRuntimeAndIcon) {
  // The directories come from the XDG variables SetUp pointed into the temporary root.
  EXPECT_EQ(app_->app_data_dir().value(), root_ / "data" / "io.brenlo.lumarelle");
  EXPECT_EQ(app_->app_config_dir().value(), root_ / "config" / "io.brenlo.lumarelle");
  EXPECT_EQ(app_->package().identifier, "io.brenlo.lumarelle");
  // State is stored by type: state<int> answers the managed value, and a type never managed
  // answers null.
  app_->manage(std::make_shared<int>(7));
  EXPECT_EQ(*app_->state<int>(), 7);
  EXPECT_EQ(app_->state<std::string>(), nullptr);
  ASSERT_NE(app_->runtime(), nullptr);
  // The default window icon from the compiled-in images (32 and 128 pixels).
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 2u);
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 32);
  g_list_free(icons);
}

// ---- the settings page ----

TEST_F(ShellWebkitTest, SettingsPageWithoutAddress) {
  Window settings = open("settings", WebviewUrl::app("index.html"));
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
  EXPECT_EQ(text_of(settings, "info"), "No server configured yet.");
  EXPECT_EQ(call_js(settings, "return document.getElementById('url').value;").value(), "");
  EXPECT_EQ(text_of(settings, "error"), "");
}

// The page opens with the text cursor in the address field and the current address selected,
// so what the user types replaces it: the field is the page's focused element, its selection
// covers its whole value, the web view is its window's focus widget, and text typed at once
// takes the address's place. The focus comes with the page's autofocus, which the web view may
// apply after the load and after the page's settings_get was answered: the test waits for the
// page to show it, with a generous ceiling.
TEST_F(ShellWebkitTest, SettingsPageOpensWithTheAddressSelectedInTheFocusedField) {
  // One view with no address and one with an address from "file", so the selection is checked both
  // empty and covering text.
  for (const auto& view :
       {SettingsView{std::nullopt, "none", "/c/settings.json"},
        SettingsView{"https://a.example/platform/", "file", "/c/settings.json"}}) {
    SCOPED_TRACE(view.web_url.value_or("no address"));
    settings_view_ = settings::to_json(view);
    Window settings = open("settings", WebviewUrl::app("index.html"), 560, 340);
    ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
    const std::string address = view.web_url.value_or("");
    // A selection from 0 to the address's length covers the whole value; with no address both ends
    // are 0.
    const json expected = {
        {"focus", "url"}, {"value", address}, {"start", 0}, {"end", address.size()}};
    json field;
    // Focus may arrive after the load and after settings_get was answered, so the wait has a
    // 60-second ceiling.
    EXPECT_TRUE(pump_until(
        [&] {
          field = call_js(settings,
                          "const f = document.getElementById('url');"
                          "return {focus: document.activeElement.id, value: f.value,"
                          "        start: f.selectionStart, end: f.selectionEnd};")
                      .value_or(json());
          return field == expected;
        },
        60s))
        << field.dump();
    // The web view must also be the focus widget of its GTK window, or typed keys would not reach
    // the page.
    EXPECT_EQ(gtk_window_get_focus(native_window(settings)), GTK_WIDGET(native_web_view(settings)));
    // Typed text goes where the selection is, as the editor inserts it.
    EXPECT_EQ(call_js(settings,
                      "document.execCommand('insertText', false, 'https://b.example/');"
                      "return document.getElementById('url').value;")
                  .value(),
              "https://b.example/");
    // Closed and awaited so the next case can open window "settings" again.
    ASSERT_TRUE(settings.close());
    pump_until([&] { return !app_->get_window("settings"); });
  }
}

TEST_F(ShellWebkitTest, SettingsPageWithoutConfigDirectory) {
  settings_view_ = settings::to_json(SettingsView{"https://a.example/platform/", "build", ""});
  Window settings = open("settings", WebviewUrl::app("index.html"));
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
  // An empty config path still ends the text with "Saved in ." and leaves the second code element
  // empty.
  EXPECT_EQ(text_of(settings, "info"), "Now: https://a.example/platform/ (from build). Saved in .");
  EXPECT_EQ(call_js(settings,
                    "return [...document.querySelectorAll('#info code')]"
                    ".map((c) => c.textContent);")
                .value(),
            json::parse(R"(["https://a.example/platform/", ""])"));
}

TEST_F(ShellWebkitTest, SettingsPageShowsTheAddressAsTextAndRefusals) {
  // Values that look like markup stay text.
  settings_view_ = settings::to_json(SettingsView{"https://app.example.com/<b>x</b>", "env",
                                                  "/home/u/.config/<img src=x>/settings.json"});
  set_error_ = "use an http:// or https:// address";
  Window settings = open("settings", WebviewUrl::app("index.html"), 560, 340);
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
  EXPECT_EQ(text_of(settings, "info"),
            "Now: https://app.example.com/<b>x</b> (from env). Saved in "
            "/home/u/.config/<img src=x>/settings.json.");
  // Two code elements and no b or img elements: the values were set as text, not parsed as markup.
  EXPECT_EQ(call_js(settings, "return document.querySelectorAll('#info code').length;").value(), 2);
  EXPECT_EQ(
      call_js(settings, "return document.querySelectorAll('#info b, #info img').length;").value(),
      0);
  EXPECT_EQ(call_js(settings, "return document.getElementById('url').value;").value(),
            "https://app.example.com/<b>x</b>");

  // requestSubmit runs the form's submit handling, which sends settings_set; set_error_ makes the
  // handler reject it.
  call_js(settings,
          "document.getElementById('url').value = 'ftp://files.example/';"
          "document.getElementById('form').requestSubmit(); return 1;");
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "error").empty(); }));
  EXPECT_EQ(text_of(settings, "error"), "use an http:// or https:// address");
  // The refused address stays in the field.
  EXPECT_EQ(call_js(settings, "return document.getElementById('url').value;").value(),
            "ftp://files.example/");
  // The error line uses the same colour as the --red value checked in the styles test.
  EXPECT_EQ(
      call_js(settings, "return getComputedStyle(document.getElementById('error')).color;").value(),
      "rgb(249, 66, 58)");
  // The submit reached the handler as settings_set.
  ASSERT_EQ(calls().back().command, "settings_set");

  // Screenshot of the settings window for the build's artifacts.
  WebKitWebView* view = native_web_view(settings);
  // The snapshot callback stores the surface; the pump waits until it is set.
  cairo_surface_t* shot = nullptr;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        *static_cast<cairo_surface_t**>(data) =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot != nullptr; }));
  const auto dir = std::filesystem::path(LUMARELLE_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  // The PNG goes to the build's artifacts directory.
  EXPECT_EQ(cairo_surface_write_to_png(shot, (dir / "settings-window.png").c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot);
}

TEST_F(ShellWebkitTest, SettingsPageInAnotherWindowShowsTheBridgeRefusal) {
  Window other = open("other", WebviewUrl::app("index.html"));
  call_js(other,
          "document.getElementById('url').value = 'https://a.example/';"
          "document.getElementById('form').requestSubmit(); return 1;");
  ASSERT_TRUE(pump_until([&] { return !text_of(other, "error").empty(); }));
  // The refusal text from the bridge is shown in the page's error line.
  EXPECT_NE(text_of(other, "error").find("settings_set not allowed"), std::string::npos);
  // The page's settings_get at load, refused before this later call: nothing shown.
  EXPECT_EQ(text_of(other, "info"), "");
  // Neither the load-time settings_get nor this settings_set reached the handler.
  EXPECT_TRUE(calls().empty());
}

// Pins the page's elements, texts and computed styles.
TEST_F(ShellWebkitTest, SettingsPageElementsAndStyles) {
  Window settings = open("settings", WebviewUrl::app("index.html"));
  ASSERT_TRUE(pump_until([&] { return !text_of(settings, "info").empty(); }));
  auto page = call_js(settings, R"JS(
    const $ = (s) => document.querySelector(s);
    const css = (s, ...props) => {
      const st = getComputedStyle($(s));
      return props.map((p) => st.getPropertyValue(p));
    };
    const hint = document.querySelectorAll("body > p")[0];
    const input = $("#url");
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: $("meta[name=viewport]").content,
      title: document.title,
      body: [...document.body.children].filter((e) => e.tagName !== "SCRIPT")
                .map((e) => [e.tagName, e.id, e.className, e.getAttribute("role")]),
      h1: [$("h1").firstChild.tagName, $("h1").firstChild.className,
           $("h1").firstChild.getAttribute("aria-hidden"), $("h1").firstChild.textContent,
           $("h1").textContent],
      hint: [hint.textContent.replace(hint.querySelector("code").textContent, "<code>"),
             hint.querySelector("code").textContent.startsWith("https://")],
      input: [input.parentElement.id, input.type, input.required, input.placeholder,
              input.getAttribute("aria-label"), input.value],
      button: [$("button").parentElement.id, $("button").type, $("button").textContent],
      root: css(":root", "color-scheme", "--red"),
      lineHeight: (parseFloat(css("body", "line-height")[0]) /
                   parseFloat(css("body", "font-size")[0])).toFixed(2),
      bodyCss: css("body", "font-size", "font-family", "margin-top",
                   "margin-left", "padding-top", "padding-right", "padding-bottom",
                   "padding-left"),
      h1Css: css("h1", "font-size", "margin-top", "margin-right", "margin-bottom", "margin-left",
                 "display", "flex-direction", "column-gap", "align-items"),
      mark: css(".mark", "width", "height", "background-color", "clip-path"),
      p: css("body > p", "margin-top", "margin-bottom", "margin-left", "margin-right", "opacity"),
      form: css("form", "display", "flex-direction", "column-gap", "margin-top"),
      inputCss: css("input", "flex-grow", "font-size", "font-family", "padding-top",
                    "padding-bottom", "padding-left", "padding-right"),
      buttonCss: css("button", "font-size", "font-family", "padding-top", "padding-bottom",
                     "padding-left", "padding-right"),
      error: css("#error", "color", "opacity"),
      code: css("code", "font-size", "word-break"),
    };)JS");
  ASSERT_TRUE(page);
  // The font stack expected on body, input and button.
  const std::string fonts = "-apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif";
  const json expected = {
      {"lang", "en"},
      {"charset", "UTF-8"},
      {"viewport", "width=device-width, initial-scale=1"},
      {"title", "Lumarelle \u00b7 Server"},
      {"body", json::parse(R"([["H1","","",null],["P","","",null],["FORM","form","",null],
                       ["P","info","",null],["P","error","error","alert"]])")},
      {"h1", {"SPAN", "mark", "true", "", "Lumarelle server"}},
      {"hint",
       {"The address of the Lumarelle web app this window loads (for example <code>).", true}},
      {"input", {"form", "url", true, "https://\u2026", "Server address", ""}},
      {"button", {"form", "submit", "Open"}},
      {"root", {"light dark", "#f9423a"}},
      {"lineHeight", "1.45"},
      {"bodyCss", {"14px", fonts, "0px", "0px", "24px", "24px", "24px", "24px"}},
      {"h1Css", {"17px", "0px", "0px", "4px", "0px", "flex", "row", "10px", "center"}},
      {"mark", {"16px", "16px", "rgb(249, 66, 58)", "polygon(0px 0px, 100% 0px, 100% 100%)"}},
      {"p", {"6px", "6px", "0px", "0px", "0.8"}},
      {"form", {"flex", "row", "8px", "16px"}},
      {"inputCss", {"1", "14px", fonts, "6px", "6px", "8px", "8px"}},
      {"buttonCss", {"14px", fonts, "6px", "6px", "14px", "14px"}},
      {"error", {"rgb(249, 66, 58)", "1"}},
      {"code", {"12px", "break-all"}},
  };
  // Each key is compared on its own, so a failure names the part of the page that differs.
  for (const auto& [key, value] : expected.items())
    EXPECT_EQ((*page)[key], value) << key;
}

// The page in a plain web view with no shell and no bridge script must ask to be opened in the
// app.
TEST(SettingsPage, OutsideTheShellAsksToOpenItInTheApp) {
  if (getenv("LUMARELLE_TEST_DISPLAY") == nullptr) GTEST_SKIP() << "no test display";
  // This test builds no App, so GTK is set up here.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A plain web view: no bridge script.
  std::ifstream in(std::string(LUMARELLE_SOURCE_DIR) + "/ui/index.html", std::ios::binary);
  std::ostringstream html;
  html << in.rdbuf();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // The page is loaded from its HTML with an http base URI.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.str().c_str(), "http://127.0.0.1/");
  std::string error;
  ASSERT_TRUE(pump_until([&] {
    if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) return false;
    bool done = false;
    // Each attempt evaluates the error line's text; the callback deletes its own heap pair, so
    // every attempt allocates a new one.
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), "document.getElementById('error').textContent", -1, nullptr, nullptr,
        nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          auto* out = static_cast<std::pair<bool*, std::string*>*>(data);
          if (v != nullptr) {
            char* text = jsc_value_to_string(v);
            *out->second = text;
            g_free(text);
            g_object_unref(v);
          }
          *out->first = true;
          delete out;
        },
        new std::pair<bool*, std::string*>(&done, &error));
    // The attempt waits for its callback, so done and error are filled before they are read.
    pump_until([&] { return done; });
    return !error.empty();
  }));
  EXPECT_EQ(error, "Open this page inside the Lumarelle desktop app.");
  gtk_widget_destroy(window);
}

TEST(ShellRun, SetupRunsFirstAndExitIsTheLastEvent) {
  if (getenv("LUMARELLE_TEST_DISPLAY") == nullptr) GTEST_SKIP() << "no test display";
  Builder builder;
  std::vector<std::string> log;
  // Setup runs before the loop; the windows it creates are logged as created after "setup" and
  // before "ready".
  builder.setup([&](App& app) -> Result<void> {
    log.push_back("setup");
    auto w =
        app.create_window(WindowSpec{"main", WebviewUrl::app("index.html"), "t", 300, 200, {}});
    if (!w) return Err(w.error());
    auto s =
        app.create_window(WindowSpec{"settings", WebviewUrl::app("index.html"), "t", 300, 200, {}});
    if (!s) return Err(s.error());
    // Close the windows one after the other once the loop runs.
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<App*>(data);
          if (auto m = a->get_window("main")) {
            (void)m->close();
            return G_SOURCE_CONTINUE;
          }
          if (auto st = a->get_window("settings")) (void)st->close();
          return G_SOURCE_REMOVE;
        },
        new App(app));
    return {};
  });
  auto app = builder.build(make_context(config::built_in(), ui::embedded_pages(), {}));
  ASSERT_TRUE(app);
  int code = app->run([&](App&, const RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::kReady:
        log.push_back("ready");
        break;
      case RunEventKind::kWindowCreated:
        log.push_back("created " + e.label);
        break;
      case RunEventKind::kWindowDestroyed:
        log.push_back("destroyed " + e.label);
        break;
      case RunEventKind::kExitRequested:
        log.push_back("exit requested");
        break;
      case RunEventKind::kExit:
        log.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 0);
  // No signal ended the run, so end_signal answers 0.
  EXPECT_EQ(app->end_signal(), 0);
  // Closing the last window leads to the exit request and then to exit, the last event.
  EXPECT_EQ(log, (std::vector<std::string>{"setup", "created main", "created settings", "ready",
                                           "destroyed main", "destroyed settings", "exit requested",
                                           "exit"}));
}

TEST(ShellRun, SignalClosesEveryWindowAndLaterSignalsAreAbsorbed) {
  if (getenv("LUMARELLE_TEST_DISPLAY") == nullptr) GTEST_SKIP() << "no test display";
  Builder builder;
  std::vector<std::string> log;
  builder.setup([&](App& app) -> Result<void> {
    // Two windows, so the log shows the signal closing every window.
    for (const char* label : {"main", "settings"}) {
      auto w =
          app.create_window(WindowSpec{label, WebviewUrl::app("index.html"), "t", 300, 200, {}});
      if (!w) return Err(w.error());
    }
    g_timeout_add(
        300,
        [](gpointer) -> gboolean {
          // SIGTERM is raised from inside the running loop, 300 ms after setup.
          raise(SIGTERM);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return {};
  });
  auto app = builder.build(make_context(config::built_in(), ui::embedded_pages(), {}));
  ASSERT_TRUE(app);
  int code = app->run([&](App&, const RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::kReady:
        log.push_back("ready");
        break;
      case RunEventKind::kWindowCreated:
      case RunEventKind::kWindowDestroyed:
        log.push_back((e.kind == RunEventKind::kWindowCreated ? "created " : "destroyed ") +
                      e.label);
        break;
      case RunEventKind::kExitRequested:
        log.push_back("exit requested");
        break;
      case RunEventKind::kExit:
        // A second signal while the exit runs (a recording would be stopping here) does not
        // end the process.
        raise(SIGINT);
        std::this_thread::sleep_for(100ms);
        log.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 0);
  // The recorded end signal is the first one, SIGTERM, not the SIGINT raised during exit, and the
  // exit code is still 0.
  EXPECT_EQ(app->end_signal(), SIGTERM);
  // No "setup" entry here: the setup callback does not log.
  EXPECT_EQ(log,
            (std::vector<std::string>{"created main", "created settings", "ready", "destroyed main",
                                      "destroyed settings", "exit requested", "exit"}));
}

TEST(ShellRunDeathTest, FailingSetupEndsTheProgram) {
  if (getenv("LUMARELLE_TEST_DISPLAY") == nullptr) GTEST_SKIP() << "no test display";
  // The threadsafe style runs the statement in a newly started child process instead of a plain
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 101 and print the setup error with its fixed prefix.
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](App&) -> Result<void> { return Err("no data directory"); });
        auto app = builder.build(make_context(config::built_in(), ui::embedded_pages(), {}));
        app->run([](App&, const RunEvent&) {});
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: no data directory");
}

}  // namespace
}  // namespace lumarelle::app_shell
