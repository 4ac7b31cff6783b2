// The program's outermost frame: building the application, the setup hook that brings up the
// engine, the menu and the first window when the event loop is ready, and stopping a running
// recording when the loop ends.
//
// Threads: the main thread runs run(), the event loop, setup_app and handle_run_event. The
// application context is built on a separate thread with an 8 MiB stack while the main thread
// waits for it.
#pragma once

#include <chrono>

#include "common/result.h"
#include "engine/engine.h"
#include "platform/shell/app.h"

namespace lumarelle::shell {

// The longest the exit waits for a running recording, or a start or stop under way, to settle.
inline constexpr std::chrono::seconds kExitStopLimit{5};

// The engine's fixed settings.
EngineConfig engine_config();

// Builds and runs the application; ends the process when the event loop ends: with code 0, or,
// when SIGTERM, SIGINT or SIGHUP ended the session, by that signal once the exit event (which
// stops a running recording) has been handled. When the application cannot be built (no
// display), writes "error while building Lumarelle desktop: <error>" and ends with code 101.
[[noreturn]] void run();

// The setup hook: queue, engine, resumed uploads, state, menu, first window.
Result<void> setup_app(app_shell::App& app);

// At the exit event, stops a running recording and waits for any start or stop under way until
// its capture thread has saved its tail and ended; at most kExitStopLimit in all.
void handle_run_event(app_shell::App& app, const app_shell::RunEvent& event);

}  // namespace lumarelle::shell
