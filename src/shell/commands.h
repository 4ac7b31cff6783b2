// The nine commands of the bridge and the application state they share.
//
// command_dispatch matches a call's name exactly against the nine names. Synchronous commands
// ("capture_status", "capture_set_token", "settings_get", "settings_set") run inside the
// handler on the main thread and answer before it returns. Asynchronous ones
// ("capture_capabilities", "capture_start", "capture_stop", "names_start", "names_stop") move
// the whole call into a detached task of the async run time and run what may block for long
// (the device probe, Engine::start, starting and releasing a names watcher) on its blocking
// pool. Arguments are read in a fixed order; a missing or wrongly typed one rejects the call
// with a text naming the key and the command, and the body does not run.
#pragma once

#include <memory>
#include <optional>

#include "capture/capture.h"
#include "common/guarded.h"
#include "engine/engine.h"
#include "platform/shell/app.h"
#include "platform/shell/bridge.h"

namespace lumarelle {

// Registered once by the setup hook, for the program's lifetime.
struct AppState {
  explicit AppState(std::shared_ptr<Engine> engine) : engine(std::move(engine)) {}

  std::shared_ptr<Engine> engine;
  // The running names watcher, if any; touched only by "names_start" and "names_stop", held
  // only for a swap or a take.
  Guarded<std::optional<NamesWatchHandle>> names_watcher;
};

}  // namespace lumarelle

namespace lumarelle::shell {

// The bridge's command handler: true when `call` names one of the nine commands (its answer
// is then given, now or by the command's task), false otherwise.
bool command_dispatch(app_shell::App& app, app_shell::Invoke& call);

}  // namespace lumarelle::shell
