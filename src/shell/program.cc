#include "shell/program.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "capture/capture.h"
#include "config/built_in.h"
#include "config/window_icons.h"
#include "platform/shell/context.h"
#include "queue/queue.h"
#include "settings/settings.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "shell/log.h"
#include "shell/windows.h"
#include "ui/embedded_pages.h"

namespace lumarelle::shell {

namespace {

runtime::Task<std::shared_ptr<runtime::Runtime>> own_handle(std::shared_ptr<runtime::Runtime> rt) {
  co_return rt;
}

// After a session end by a signal, the process ends by that same signal, so that whoever
// started it learns why it ended (a shell shows 128 + the signal's number; a terminal's Ctrl+C
// also stops the script that ran the program).
[[noreturn]] void end_by_signal(int number) {
  std::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(number);
  std::_Exit(128 + number);  // not reached: the default action of these signals ends the process
}

// How often the exit looks again while a capture thread that it cannot stop itself (one still
// starting, or one that another stop has taken) is under way.
constexpr std::chrono::milliseconds kExitRecheck{20};

// Stops what records and waits for every capture thread under way to save its tail and end:
// a recording is stopped; a start in flight is waited for and its recording then stopped; a
// stop under way (the web app's "capture_stop") is waited for until its capture thread has
// saved the tail, which happens after the status already shows no recording.
runtime::Task<void> settle_capture(std::shared_ptr<Engine> engine) {
  while (engine->capture_active()) {
    if (engine->status().recording) {
      (void)co_await engine->stop();
    } else {
      co_await runtime::sleep(kExitRecheck);
    }
  }
}

}  // namespace

EngineConfig engine_config() {
  EngineConfig config;
  config.chunk_ms = 6000;
  config.lag_ms = 300;
  config.max_merge_bytes = 199229440;
  config.retry_initial = std::chrono::seconds(2);
  config.retry_max = std::chrono::seconds(60);
  config.flush_timeout = std::chrono::seconds(20);
  return config;
}

void run() {
  // A standard error stream that nobody reads any more must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  app_shell::Builder builder;
  builder.invoke_handler(command_dispatch).setup(setup_app);

  std::optional<app_shell::Context> context;
  config::run_on_context_thread([&context] {
    context.emplace(
        app_shell::make_context(config::built_in(), ui::embedded_pages(), config::window_icons()));
  });

  auto app = builder.build(std::move(*context));
  if (!app) {
    // Unrecoverable (no display, say, when started over ssh): one line and the exit code of
    // the other failed start-up, without an abort's core dump or crash report.
    std::fprintf(stderr, "error while building Lumarelle desktop: %s\n", app.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  const int code = app->run(handle_run_event);
  // The loop has ended and a running recording had its chance to stop: end the process now,
  // without waiting for upload tasks or a capture thread that did not finish in time. Queue
  // files are only ever replaced by rename, so nothing on disk is left half-written.
  std::fflush(nullptr);
  if (const int number = app->end_signal(); number != 0) end_by_signal(number);
  std::_Exit(code);
}

Result<void> setup_app(app_shell::App& app) {
  app_shell::App handle = app;

  auto data_dir = handle.app_data_dir();
  if (!data_dir) return Err(data_dir.error());

  const auto& shell_rt = handle.runtime();
  std::shared_ptr<runtime::Runtime> rt = shell_rt->block_on(own_handle(shell_rt));

  Queue queue(*data_dir / "pending");  // created with the first meeting directory
  auto events = std::make_shared<ShellEvents>(handle);
  CaptureFactory factory = capture::factory();
  std::shared_ptr<Engine> engine =
      Engine::create(std::move(queue), rt, events, std::move(factory), engine_config());
  engine->resume_pending();

  handle.manage(std::make_shared<AppState>(engine));

  auto menu = build_menu(handle);
  if (!menu) return Err(menu.error());
  if (auto installed = handle.set_menu(std::move(*menu)); !installed) return installed;
  handle.on_menu_event(handle_menu_event);

  ResolvedWebUrl resolved = settings::resolve(config_dir(handle));
  if (resolved.url) {
    log("loading web app from " + resolved.url->href());
    return open_main(handle, *resolved.url);
  }
  return open_settings(handle);
}

void handle_run_event(app_shell::App& app, const app_shell::RunEvent& event) {
  if (event.kind != app_shell::RunEventKind::kExit) return;
  auto state = app.state<AppState>();
  if (!state) return;  // the setup hook never ran
  if (!state->engine->capture_active()) return;
  // The outcome (the capture settled, or the limit passing) does not matter here.
  (void)app.runtime()->block_on_for(settle_capture(state->engine), kExitStopLimit);
}

}  // namespace lumarelle::shell
