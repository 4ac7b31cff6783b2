// Shared internals of the application shell (GTK and WebKit types). Not for users of the layer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/shell/app.h"

namespace lumarelle::app_shell {

struct WindowImpl {
  std::weak_ptr<AppImpl> app;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  // Event subscriptions of the page shown now, its frames' included: id -> event name. Cleared
  // when the web view commits a new page (the page cache is off, so no page comes back with
  // listeners of its own).
  std::map<std::uint64_t, std::string> listeners;
  // The origin of the page committed in the main frame, as the web engine serialises origins
  // (the form of the Origin header); "" before the first commit.
  std::string page_origin;
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  Context context;
  CommandHandler handler;
  SetupHook setup;
  std::shared_ptr<runtime::Runtime> runtime;
  WebKitWebContext* web_context = nullptr;

  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;  // guarded by state_mutex

  // Main thread only.
  std::vector<std::shared_ptr<WindowImpl>> windows;  // in creation order
  std::optional<Menu> menu;
  MenuEventHandler menu_handler;
  RunEventHandler run_handler;
  bool running = false;
  int end_signal = 0;            // the signal that ended the session, 0 when none did
  std::vector<int> end_signals;  // the end signals watched: those not inherited as ignored
  std::uint64_t next_listener_id = 1;

  App handle() { return App(shared_from_this()); }
  std::shared_ptr<WindowImpl> find(std::string_view label) const;
  WindowImpl* find_by_view(WebKitWebView* view) const;
  void send_run_event(RunEventKind kind, std::string label = {});
};

// One call waiting for its answer. The request is finished and released on the main thread.
struct PendingCall {
  WebKitURISchemeRequest* request = nullptr;  // owned reference
  std::string command;
  std::string origin;
};

// Finishes a call with an HTTP status and a JSON body; from any thread (marshalled).
void finish_call(std::shared_ptr<PendingCall> call, int status, std::string body);

// Scheme handlers (main thread).
void handle_page_request(WebKitURISchemeRequest* request, AppImpl* app);
void handle_ipc_request(WebKitURISchemeRequest* request, AppImpl* app);

// Builds the menu bar of `window` from the application's menu (replacing an earlier one).
void install_menu_bar(AppImpl& app, WindowImpl& window);

// Runs `fn` on the main thread.
void invoke_on_main(std::function<void()> fn);

}  // namespace lumarelle::app_shell
