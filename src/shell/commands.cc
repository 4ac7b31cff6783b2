/*
 * Implements the nine bridge commands that command_dispatch routes by name. Synchronous commands
 * answer through the call's responder before returning. Asynchronous ones move the call into a
 * task spawned on the application's run time and await blocking work on its blocking pool. Each
 * command reads its arguments first and rejects at the first failure. Commands share the
 * registered AppState: the engine, and the names watcher slot that names_start swaps and
 * names_stop empties under its guard. Replaced or taken watchers are released only after that
 * guard scope closes.
 */
#include "shell/commands.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/capabilities.h"
#include "settings/settings.h"
#include "shell/events.h"
#include "shell/windows.h"

namespace lumarelle::shell {

namespace {

using app_shell::App;
using app_shell::Invoke;
using runtime::Task;

// Turns the exception captured from an awaited blocking worker into rejection text: the what() of
// a std::exception, or a fixed text for anything else.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "the blocking worker failed";
  }
}

void resolve_status(Invoke& call, const Status& status) {
  call.responder.resolve_json(engine::status_json(status));
}

// The throw is not caught in command_dispatch, so a command dispatched without registered state
// leaves the handler by exception instead of dereferencing null.
std::shared_ptr<AppState> state_of(const App& app) {
  auto state = app.state<AppState>();
  // The setup hook registers the state before any window opens, so no page can call sooner.
  if (!state) throw std::logic_error("application state is not registered");
  return state;
}

// ---- asynchronous commands (tasks on the run time's workers) ----

Task<void> capture_capabilities(std::shared_ptr<runtime::Runtime> rt, Invoke call) {
  auto request = app_shell::optional_bool_arg(call, "request");  // accepted, without effect
  if (!request) {
    call.responder.reject(request.error());
    co_return;
  }
  // caps stays empty only when the await throws, and that path rethrows, so *caps below is always
  // set.
  std::optional<Capabilities> caps;
  try {
    auto probe = rt->spawn_blocking([] { return capture::capabilities(); });
    caps = co_await std::move(probe);
  } catch (...) {
    // The command has no error answer: its task ends here, unanswered by the command.
    throw std::runtime_error("capabilities task failed: " + failure_text(std::current_exception()));
  }
  nlohmann::ordered_json json;
  to_json(json, *caps);
  call.responder.resolve(json);
}

// Arguments are read in the order meetingId, startOffsetMs, token, apiUrl; the first failure
// rejects, and the later ones are not read.
Task<void> capture_start(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<AppState> state,
                         Invoke call) {
  auto meeting_id = app_shell::string_arg(call, "meetingId");
  if (!meeting_id) co_return call.responder.reject(meeting_id.error());
  auto start_offset = app_shell::optional_u64_arg(call, "startOffsetMs");
  if (!start_offset) co_return call.responder.reject(start_offset.error());
  auto token = app_shell::optional_string_arg(call, "token");
  if (!token) co_return call.responder.reject(token.error());
  auto api_url = app_shell::string_arg(call, "apiUrl");
  if (!api_url) co_return call.responder.reject(api_url.error());

  // A missing startOffsetMs becomes 0.
  StartParams params{std::move(*meeting_id), std::move(*api_url), std::move(*token),
                     start_offset->value_or(0)};
  // started is empty only when the await threw, and that path rejects before it is read.
  std::optional<Result<Status>> started;
  try {
    // The worker holds its own engine reference until Engine::start returns.
    auto start = rt->spawn_blocking([engine = state->engine, params = std::move(params)]() mutable {
      return engine->start(std::move(params));
    });
    started = co_await std::move(start);
  } catch (...) {
    co_return call.responder.reject(failure_text(std::current_exception()));
  }
  // Two layers: the optional is always set here, but the Result inside may carry the engine's own
  // error, which becomes the rejection text.
  if (!*started) co_return call.responder.reject(started->error());
  resolve_status(call, **started);
}

// Engine::stop is awaited on the run time directly, not on the blocking pool, and has no rejection
// path: its status is always resolved.
Task<void> capture_stop(std::shared_ptr<AppState> state, Invoke call) {
  auto engine = state->engine;
  Status status = co_await engine->stop();
  resolve_status(call, status);
}

// Releases a names watcher (or nothing) on the blocking pool without waiting for it.
Task<void> release_watcher(std::shared_ptr<runtime::Runtime> rt,
                           std::shared_ptr<std::optional<NamesWatchHandle>> watcher) {
  // The lambda shares ownership of the slot, so the handle's reset runs on a pool thread even
  // after the caller's frame is gone.
  auto release = rt->spawn_blocking([watcher] { watcher->reset(); });
  co_await std::move(release);
}

Task<void> names_start(App app, std::shared_ptr<runtime::Runtime> rt,
                       std::shared_ptr<AppState> state, Invoke call) {
  auto meeting_id = app_shell::string_arg(call, "meetingId");
  if (!meeting_id) co_return call.responder.reject(meeting_id.error());
  // The callback carries this meeting id, so every update the new watcher emits names this
  // meeting.
  NamesCallback callback = names_callback(app, *meeting_id);

  std::optional<Result<NamesWatchHandle>> watched;
  try {
    auto watch = rt->spawn_blocking(
        [callback = std::move(callback)]() mutable { return capture::watch_names(callback); });
    watched = co_await std::move(watch);
  } catch (...) {
    co_return call.responder.reject(failure_text(std::current_exception()));
  }
  if (!*watched) co_return call.responder.reject(watched->error());

  // Shared so the swapped-out handle can outlive this frame and be released in release_watcher.
  auto previous = std::make_shared<std::optional<NamesWatchHandle>>();
  {
    // With a poisoned guard the new watcher is never installed and the previous one stays in the
    // slot.
    auto slot = state->names_watcher.lock_unless_poisoned();
    if (!slot) {
      watched.reset();  // releases the new handle here, in the task
      co_return call.responder.reject(kPoisonedLockText);
    }
    *previous = std::exchange(**slot, std::move(**watched));
  }
  // Spawned without awaiting: the answer does not wait for the old watcher, or an empty optional
  // when none ran, to be released.
  rt->spawn(release_watcher(rt, previous));
  call.responder.resolve(nullptr);
}

Task<void> names_stop(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<AppState> state,
                      Invoke call) {
  // Unlike names_start, the answer waits for the release, so a resolved names_stop means the taken
  // handle has been reset.
  auto taken = std::make_shared<std::optional<NamesWatchHandle>>();
  {
    auto slot = state->names_watcher.lock_unless_poisoned();
    // On a poisoned guard the slot is left as it was and nothing is released.
    if (!slot) co_return call.responder.reject(kPoisonedLockText);
    *taken = std::exchange(**slot, std::nullopt);
  }
  try {
    auto release = rt->spawn_blocking([taken] { taken->reset(); });
    co_await std::move(release);
  } catch (...) {
    co_return call.responder.reject(failure_text(std::current_exception()));
  }
  call.responder.resolve(nullptr);
}

// ---- synchronous commands (main thread) ----

void capture_status(const App& app, Invoke& call) {
  resolve_status(call, state_of(app)->engine->status());
}

void capture_set_token(const App& app, Invoke& call) {
  auto token = app_shell::optional_string_arg(call, "token");
  if (!token) return call.responder.reject(token.error());
  state_of(app)->engine->set_token(std::move(*token));
  call.responder.resolve(nullptr);
}

void settings_get(const App& app, Invoke& call) {
  call.responder.resolve(settings::to_json(settings::view(config_dir(app))));
}

// Order matters: the address is saved before the main window opens with it, and the settings
// window closes only after the answer. A failure at saving or opening rejects and leaves the
// settings window open.
void settings_set(const App& app, Invoke& call) {
  auto web_url = app_shell::string_arg(call, "webUrl");
  if (!web_url) return call.responder.reject(web_url.error());
  auto saved = settings::save_web_url(config_dir(app), *web_url);
  if (!saved) return call.responder.reject(saved.error());
  if (auto opened = open_main(app, *saved); !opened) return call.responder.reject(opened.error());
  call.responder.resolve(nullptr);
  // A missing settings window means nothing to close; a close failure is ignored because the
  // answer is already given.
  if (auto window = app.get_window(kSettingsLabel)) (void)window->close();
}

}  // namespace

// Asynchronous branches move the call into their task, so call must not be used after spawn. An
// unknown name returns false and leaves call untouched.
bool command_dispatch(App& app, Invoke& call) {
  const std::string& name = call.command;
  if (name == "capture_capabilities") {
    auto rt = app.runtime();
    rt->spawn(capture_capabilities(rt, std::move(call)));
  } else if (name == "capture_start") {
    auto rt = app.runtime();
    rt->spawn(capture_start(rt, state_of(app), std::move(call)));
  } else if (name == "capture_stop") {
    // capture_stop gets no run-time handle because it does no blocking-pool work.
    app.runtime()->spawn(capture_stop(state_of(app), std::move(call)));
  } else if (name == "capture_status") {
    capture_status(app, call);
  } else if (name == "capture_set_token") {
    capture_set_token(app, call);
  } else if (name == "names_start") {
    auto rt = app.runtime();
    rt->spawn(names_start(app, rt, state_of(app), std::move(call)));
  } else if (name == "names_stop") {
    auto rt = app.runtime();
    rt->spawn(names_stop(rt, state_of(app), std::move(call)));
  } else if (name == "settings_get") {
    settings_get(app, call);
  } else if (name == "settings_set") {
    settings_set(app, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace lumarelle::shell
