// The application shell on GTK 3 and WebKitGTK: the application and its builder, windows with
// one web view each, the bridge between pages and the command handler, events to the pages,
// the menu, and the per-user directories.
//
// Threads: the main thread runs the event loop, the setup hook, the command handler, menu
// events and every window operation. `App` methods are for the main thread unless they say
// "any thread".
//
//   app_shell::Builder builder;
//   builder.invoke_handler(dispatch).setup(setup_app);
//   auto app = builder.build(std::move(context));   // after run_on_context_thread
//   return app->run(handle_run_event);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/built_in.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/bridge.h"
#include "platform/shell/context.h"
#include "platform/shell/menu.h"
#include "platform/url/url.h"

namespace lumarelle::app_shell {

class App;
struct AppImpl;
struct WindowImpl;

enum class RunEventKind {
  kReady,            // the loop's first event; the setup hook has just run
  kWindowCreated,    // `label`
  kWindowDestroyed,  // `label`
  kExitRequested,    // the last window closed (never refused)
  kExit,             // the loop has ended; always the last event
};

struct RunEvent {
  RunEventKind kind;
  std::string label;
};

// What a window shows: an external address, or a page of the embedded page table by its
// app-relative path ("index.html").
struct WebviewUrl {
  enum class Kind { kExternal, kApp };
  Kind kind;
  std::string address;

  static WebviewUrl external(const url::Url& url) { return {Kind::kExternal, url.href()}; }
  static WebviewUrl app(std::string path) { return {Kind::kApp, std::move(path)}; }
};

struct WindowSpec {
  std::string label;
  WebviewUrl url;
  std::string title;
  int width = 800;  // inner size in logical pixels (the web view's area)
  int height = 600;
  std::optional<std::pair<int, int>> min_size;  // minimum inner size
};

// A handle of a window, found by label. Operations on a window that was closed answer
// "window not found".
class Window {
 public:
  const std::string& label() const { return label_; }
  Result<void> navigate(const url::Url& url) const;
  Result<void> reload() const;
  Result<void> set_focus() const;
  // Asks the window to close (as if the user closed it).
  Result<void> close() const;
  // The address the web view shows now, "" when it is gone.
  std::string url() const;
  std::string title() const;
  std::pair<int, int> inner_size() const;
  // Runs script in the page's main frame, ignoring its result.
  Result<void> eval(const std::string& script) const;

 private:
  friend class App;
  friend std::shared_ptr<WindowImpl> window_impl(const Window& window);
  Window(std::weak_ptr<AppImpl> app, std::string label) : app_(std::move(app)), label_(label) {}
  std::shared_ptr<WindowImpl> impl() const;
  std::weak_ptr<AppImpl> app_;
  std::string label_;
};

using CommandHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;

// A cheap, copyable handle of the application.
class App {
 public:
  // Runs the event loop until the last window closes; calls the setup hook at the first event
  // (a failure ends the program: "Failed to setup app: error encountered during setup hook:
  // <text>", exit code 101), `on_event` for every run event and kExit last. Answers 0.
  //
  // SIGTERM, SIGINT and SIGHUP end the session: on the main loop (never in the signal handler)
  // every window is closed, so the same exit requested and exit events follow as when the user
  // closes the last window. Further signals are absorbed until the exit event has been handled.
  // A signal that the process inherited as ignored (`nohup`) stays ignored.
  int run(RunEventHandler on_event);
  // The signal that ended the session (SIGTERM, SIGINT or SIGHUP), or 0 when the last window
  // was closed otherwise.
  int end_signal() const;

  const PackageInfo& package() const;  // any thread
  AccessRules& access_rules() const;   // any thread
  // The async run time of the asynchronous commands. Any thread.
  const std::shared_ptr<runtime::Runtime>& runtime() const;

  // Any thread.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_config_dir() const;

  // Registered application state, one value per type. Any thread.
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    put_state(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

  // Fails when a window with the label exists or the window cannot be made.
  Result<Window> create_window(const WindowSpec& spec) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Sends `event` with its JSON payload to every web view whose page subscribed to it (the
  // subscription itself is access-checked). Any thread; failures are ignored.
  void emit(std::string event, std::string payload_json) const;

  // The menu bar of every window, now and later; `on_menu_event` gets the ids of items.
  Result<void> set_menu(Menu menu) const;
  void on_menu_event(MenuEventHandler handler) const;

  // Runs `fn` on the main thread (at once when called there). Any thread.
  void run_on_main_thread(std::function<void()> fn) const;

  // Closes every window, which ends the loop (also when no window is open).
  void exit() const;

 private:
  friend class Builder;
  friend struct AppImpl;
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

class Builder {
 public:
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // Opens the display, registers the page and bridge schemes and starts the async run time.
  // Main thread; at most one application per process.
  Result<App> build(Context context);

 private:
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace lumarelle::app_shell
