#include "platform/shell/app.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/shell/internal.h"
#include "platform/shell/native.h"
#include "platform/shell/paths.h"

namespace lumarelle::app_shell {

namespace {

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

const char* const kWindowKey = "lumarelle-window";

// The signals with which a desktop ends a program: SIGTERM (logout, shutdown, `kill`), SIGINT
// (Ctrl+C in a terminal) and SIGHUP (its terminal closed).
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct EndSignal {
  std::weak_ptr<AppImpl> app;
  int number;
};

// On the main loop (GLib's signal source), never inside the signal handler.
gboolean on_end_signal(gpointer data) {
  const auto* end = static_cast<const EndSignal*>(data);
  if (auto app = end->app.lock()) {
    // The first signal decides how the process ends; later ones are absorbed while the exit,
    // which is bounded anyway, runs.
    if (app->end_signal == 0) {
      app->end_signal = end->number;
      app->handle().exit();
    }
  }
  return G_SOURCE_CONTINUE;
}

void delete_end_signal(gpointer data) {
  delete static_cast<EndSignal*>(data);
}

// The end signals that the process did not inherit as ignored. Whoever ignored one before
// starting the program (`nohup` ignores SIGHUP; a shell without job control ignores SIGINT in
// a job started with `&`) asked for the program to outlive it, so that signal stays ignored.
std::vector<int> watched_end_signals() {
  std::vector<int> watched;
  for (int number : kEndSignals) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    watched.push_back(number);
  }
  return watched;
}

}  // namespace

void invoke_on_main(std::function<void()> fn) {
  // At once only on the thread that runs the loop now; otherwise queued for it. (Never run on
  // a caller that merely manages to take a loop nobody runs, e.g. after the loop ended.)
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_function, new std::function<void()>(std::move(fn)),
                        delete_function);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::shared_ptr<WindowImpl> AppImpl::find(std::string_view label) const {
  for (const auto& w : windows) {
    if (w->label == label) return w;
  }
  return nullptr;
}

WindowImpl* AppImpl::find_by_view(WebKitWebView* view) const {
  for (const auto& w : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

void AppImpl::send_run_event(RunEventKind kind, std::string label) {
  if (!run_handler) return;
  App app = handle();
  run_handler(app, RunEvent{kind, std::move(label)});
}

// ---- App ----

int App::run(RunEventHandler on_event) {
  impl_->run_handler = std::move(on_event);
  impl_->running = true;
  // The setup hook runs at the loop's first event, before any page can call or any menu exists.
  std::weak_ptr<AppImpl> weak = impl_;
  invoke_on_main([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    if (impl->setup) {
      App app = impl->handle();
      auto done = impl->setup(app);
      if (!done) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     done.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    impl->send_run_event(RunEventKind::kReady);
  });
  // A session end closes the windows, as the user closing the last one would.
  std::vector<guint> signal_sources;
  for (int number : impl_->end_signals) {
    signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, number, on_end_signal, new EndSignal{weak, number}, delete_end_signal));
  }
  gtk_main();
  impl_->running = false;
  // The signal sources stay until the exit event has been handled: a signal that comes while a
  // recording stops is absorbed instead of ending the process at once.
  impl_->send_run_event(RunEventKind::kExit);
  for (guint source : signal_sources)
    g_source_remove(source);
  return 0;
}

int App::end_signal() const {
  return impl_->end_signal;
}

const PackageInfo& App::package() const {
  return impl_->context.built_in.package;
}
AccessRules& App::access_rules() const {
  return *impl_->context.built_in.rules;
}
const std::shared_ptr<runtime::Runtime>& App::runtime() const {
  return impl_->runtime;
}

Result<std::filesystem::path> App::app_data_dir() const {
  return app_shell::app_data_dir(package().identifier);
}
Result<std::filesystem::path> App::app_config_dir() const {
  return app_shell::app_config_dir(package().identifier);
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->state_mutex);
  impl_->states[type] = std::move(value);
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

namespace {

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto app = w->app.lock();
  if (!app) return;
  std::string label = w->label;
  // Keep the window's record alive until this handler returns.
  std::shared_ptr<WindowImpl> keep = app->find(label);
  std::erase_if(app->windows, [w](const auto& p) { return p.get() == w; });
  w->window = nullptr;
  w->view = nullptr;
  app->send_run_event(RunEventKind::kWindowDestroyed, label);
  if (app->windows.empty() && app->running) {
    app->send_run_event(RunEventKind::kExitRequested);
    gtk_main_quit();
  }
}

// The web engine's serialisation of the origin of `uri` ("" for an opaque origin).
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (origin == nullptr) return "";
  gchar* text = webkit_security_origin_to_string(origin);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document in the main frame: the old page's event subscriptions (its frames' too) end
  // with it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<WindowImpl*>(data);
    w->listeners.clear();
    w->page_origin = origin_of(webkit_web_view_get_uri(view));
  }
}

std::string address_of(const WebviewUrl& url) {
  if (url.kind == WebviewUrl::Kind::kExternal) return url.address;
  std::string path = url.address;
  while (!path.empty() && path.front() == '/')
    path.erase(path.begin());
  return std::string(kPageOrigin) + "/" + path;
}

}  // namespace

Result<Window> App::create_window(const WindowSpec& spec) const {
  if (spec.label.empty()) return Err("a window needs a label");
  if (impl_->find(spec.label)) {
    return Err("a window with the label `" + spec.label + "` already exists");
  }
  auto w = std::make_shared<WindowImpl>();
  w->app = impl_;
  w->label = spec.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      impl_->context.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view);
  // No back/forward page cache: a page restored from it would keep its event listeners while
  // its subscriptions ended with the commit that left it. Going back loads the page afresh, and
  // it subscribes again.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(w->view), FALSE);
  g_object_set_data(G_OBJECT(view), kWindowKey, w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), view, TRUE, TRUE, 0);
  impl_->windows.push_back(w);
  install_menu_bar(*impl_, *w);

  int menu_height = 0;
  if (w->menubar != nullptr) {
    gtk_widget_show_all(w->menubar);
    gtk_widget_get_preferred_height(w->menubar, nullptr, &menu_height);
  }
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height + menu_height);
  if (spec.min_size) gtk_widget_set_size_request(view, spec.min_size->first, spec.min_size->second);

  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  webkit_web_view_load_uri(w->view, address_of(spec.url).c_str());
  gtk_widget_show_all(w->window);
  impl_->send_run_event(RunEventKind::kWindowCreated, spec.label);
  return Window(impl_, spec.label);
}

std::optional<Window> App::get_window(std::string_view label) const {
  if (!impl_->find(label)) return std::nullopt;
  return Window(impl_, std::string(label));
}

std::vector<Window> App::windows() const {
  std::vector<Window> list;
  for (const auto& w : impl_->windows)
    list.push_back(Window(impl_, w->label));
  return list;
}

namespace {

// A JavaScript string literal holding `text` (JSON string syntax).
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump();
}

}  // namespace

void App::emit(std::string event, std::string payload_json) const {
  std::weak_ptr<AppImpl> weak = impl_;
  invoke_on_main([weak, event = std::move(event), payload = std::move(payload_json)] {
    auto app = weak.lock();
    if (!app) return;
    for (const auto& w : app->windows) {
      std::string ids;
      for (const auto& [id, name] : w->listeners) {
        if (name != event) continue;
        if (!ids.empty()) ids += ",";
        ids += std::to_string(id);
      }
      if (ids.empty() || w->view == nullptr) continue;
      std::string script = "window.__LUMARELLE_IPC__&&window.__LUMARELLE_IPC__.dispatch(" +
                           js_string(event) + "," + js_string(payload) + ",[" + ids + "]);";
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

Result<void> App::set_menu(Menu menu) const {
  // Check every accelerator before anything changes.
  std::function<Result<void>(const std::vector<MenuEntry>&)> check =
      [&](const std::vector<MenuEntry>& entries) -> Result<void> {
    for (const MenuEntry& e : entries) {
      if (const auto* item = std::get_if<MenuItem>(&e); item && !item->accelerator.empty()) {
        if (auto a = gtk_accelerator(item->accelerator); !a) return Err(a.error());
      } else if (const auto* sub = std::get_if<Submenu>(&e)) {
        if (auto r = check(sub->entries); !r) return r;
      }
    }
    return {};
  };
  if (auto ok = check(menu.entries()); !ok) return ok;
  impl_->menu = std::move(menu);
  for (const auto& w : impl_->windows)
    install_menu_bar(*impl_, *w);
  return {};
}

void App::on_menu_event(MenuEventHandler handler) const {
  impl_->menu_handler = std::move(handler);
}

void App::run_on_main_thread(std::function<void()> fn) const {
  invoke_on_main(std::move(fn));
}

void App::exit() const {
  auto windows = impl_->windows;
  for (const auto& w : windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  // Without a window (before the setup hook opened one) the loop ends here.
  if (windows.empty() && impl_->running) {
    impl_->send_run_event(RunEventKind::kExitRequested);
    gtk_main_quit();
  }
}

// ---- Window ----

std::shared_ptr<WindowImpl> window_impl(const Window& window) {
  return window.impl();
}

WebKitWebView* native_web_view(const Window& window) {
  auto w = window_impl(window);
  return w ? w->view : nullptr;
}

GtkWindow* native_window(const Window& window) {
  auto w = window_impl(window);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

GtkMenuBar* native_menu_bar(const Window& window) {
  auto w = window_impl(window);
  return w && w->menubar ? GTK_MENU_BAR(w->menubar) : nullptr;
}

std::shared_ptr<WindowImpl> Window::impl() const {
  auto app = app_.lock();
  return app ? app->find(label_) : nullptr;
}

namespace {
Result<void> window_gone() {
  return Err("window not found");
}
}  // namespace

Result<void> Window::navigate(const url::Url& url) const {
  auto w = impl();
  if (!w) return window_gone();
  webkit_web_view_load_uri(w->view, url.href().c_str());
  return {};
}

Result<void> Window::reload() const {
  auto w = impl();
  if (!w) return window_gone();
  webkit_web_view_reload(w->view);
  return {};
}

Result<void> Window::set_focus() const {
  auto w = impl();
  if (!w) return window_gone();
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

Result<void> Window::close() const {
  auto w = impl();
  if (!w) return window_gone();
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

std::string Window::url() const {
  auto w = impl();
  if (!w) return "";
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri != nullptr ? uri : "";
}

std::string Window::title() const {
  auto w = impl();
  if (!w) return "";
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return title != nullptr ? title : "";
}

std::pair<int, int> Window::inner_size() const {
  auto w = impl();
  if (!w) return {0, 0};
  return {gtk_widget_get_allocated_width(GTK_WIDGET(w->view)),
          gtk_widget_get_allocated_height(GTK_WIDGET(w->view))};
}

Result<void> Window::eval(const std::string& script) const {
  auto w = impl();
  if (!w) return window_gone();
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// ---- Builder ----

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

namespace {

// The scheme handlers hold the application weakly: the web context may outlive it.
using WeakApp = std::weak_ptr<AppImpl>;

void page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  if (auto app = static_cast<WeakApp*>(data)->lock()) {
    handle_page_request(request, app.get());
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  if (auto app = static_cast<WeakApp*>(data)->lock()) {
    handle_ipc_request(request, app.get());
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void delete_weak_app(gpointer data) {
  delete static_cast<WeakApp*>(data);
}

}  // namespace

Result<App> Builder::build(Context context) {
  const std::string identifier(context.built_in.package.identifier);
  g_set_prgname(identifier.c_str());
  if (g_get_application_name() == nullptr || g_get_application_name() == g_get_prgname()) {
    g_set_application_name(std::string(context.built_in.package.product_name).c_str());
  }
  // Read before any library can install a handler of its own.
  std::vector<int> end_signals = watched_end_signals();
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
  // Windows report the identifier as both parts of WM_CLASS (GDK would capitalise the class
  // part): the desktop entry names it as the class its windows are grouped under.
  gdk_set_program_class(identifier.c_str());

  auto impl = std::make_shared<AppImpl>();
  impl->context = std::move(context);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);
  impl->end_signals = std::move(end_signals);
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  impl->runtime = runtime::Runtime::create(cores, 16);

  // The web context lives as long as the process (it is never released): web views refer to it
  // and the application may be released on any thread.
  impl->web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(impl->web_context, kPageScheme, page_scheme,
                                         new WeakApp(impl), delete_weak_app);
  webkit_web_context_register_uri_scheme(impl->web_context, kIpcScheme, ipc_scheme,
                                         new WeakApp(impl), delete_weak_app);
  // Keep the web app's sign-in across restarts: cookies in the data directory.
  if (auto data = app_shell::app_data_dir(identifier)) {
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    if (!ec) {
      webkit_cookie_manager_set_persistent_storage(
          webkit_web_context_get_cookie_manager(impl->web_context),
          (*data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  if (!impl->context.default_icon.empty()) {
    GList* list = nullptr;
    for (const auto& icon : impl->context.default_icon)
      list = g_list_append(list, icon.get());
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
  }
  return App(std::move(impl));
}

}  // namespace lumarelle::app_shell
