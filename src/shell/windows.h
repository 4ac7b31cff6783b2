// The two windows and the menu.
//
// "main" shows the web app at its address; "settings" shows the embedded server settings page.
// Before the main window shows a web app on an origin other than the local development one,
// open_main adds the run-time access rule for that origin so that the page may call the
// capture and names commands. Everything here runs on the main thread (the setup hook, the
// menu-event handler and "settings_set"); windows are found by label each time.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/shell/app.h"
#include "platform/shell/menu.h"
#include "platform/url/url.h"
#include "settings/settings.h"

namespace lumarelle::shell {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSettingsLabel = "settings";
inline constexpr const char* kMainTitle = "Lumarelle";
inline constexpr const char* kSettingsTitle = "Lumarelle \u00b7 Server";
inline constexpr int kMainWidth = 1280;
inline constexpr int kMainHeight = 860;
inline constexpr int kMainMinWidth = 720;
inline constexpr int kMainMinHeight = 520;
inline constexpr int kSettingsWidth = 560;
inline constexpr int kSettingsHeight = 340;
inline constexpr const char* kSettingsPage = "index.html";

// Menu item ids.
inline constexpr const char* kServerSettingsId = "server-settings";
inline constexpr const char* kReloadId = "reload";
inline constexpr const char* kHomeId = "home";

// The per-user configuration directory, or none when the shell cannot name one.
ConfigDir config_dir(const app_shell::App& app);

// Adds the origin's run-time rule (a failure only writes a diagnostic line), then navigates
// and focuses the main window, or creates it.
Result<void> open_main(const app_shell::App& app, const url::Url& address);

// Focuses the settings window, or creates it on the embedded page.
Result<void> open_settings(const app_shell::App& app);

// The platform's default menu with "Server Settings…" second in its first submenu, and
// "Reload" and "Back to Start" heading a "View" submenu (followed by a separator) or, without
// one, at the end of the menu bar.
Result<app_shell::Menu> build_menu(const app_shell::App& app);
// The same from a given starting menu.
Result<app_shell::Menu> extend_menu(app_shell::Menu menu);

// The menu-event handler: "server-settings" opens the settings window, others go to
// on_main_window.
void handle_menu_event(const app_shell::App& app, const std::string& id);

// "home": resolve the address again and show it; "reload": reload the main window's page.
void on_main_window(const app_shell::App& app, const std::string& id);

}  // namespace lumarelle::shell
