/*
 * Opens and focuses the app's two windows, and builds and answers its menu. open_main and
 * open_settings look a window up by label and focus it, or create it from a fixed spec when there
 * is none. open_main first adds the access rule for the address's origin and navigates an existing
 * main window. build_menu hands the platform's default menu to extend_menu, which inserts the
 * three items. Menu events arrive at handle_menu_event, which opens settings itself and passes
 * every other id to on_main_window.
 */
#include "shell/windows.h"

#include <optional>
#include <variant>

#include "config/built_in.h"
#include "shell/log.h"

namespace lumarelle::shell {

using app_shell::Menu;
using app_shell::MenuEntry;
using app_shell::MenuItem;
using app_shell::PredefinedItem;
using app_shell::Submenu;

// Turns the shell's optional directory into a ConfigDir, which is empty when the shell names none.
ConfigDir config_dir(const app_shell::App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

Result<void> open_main(const app_shell::App& app, const url::Url& address) {
  const std::string href = address.href();
  // Adding the rule again for the same origin is accepted and grants nothing new; the local
  // development origin is granted by the built-in rule and gets none.
  if (auto added = config::add_remote_web_rule(app.access_rules(), href); !added) {
    // A failed rule only writes this line, and the window is still opened or navigated below.
    log("capability for " + href + " not added (probably exists): " + added.error());
  }
  // An existing main window is reused: navigation must succeed before focus is given, and a
  // navigation failure is returned without focusing.
  if (auto window = app.get_window(kMainLabel)) {
    if (auto navigated = window->navigate(address); !navigated) return navigated;
    return window->set_focus();
  }
  const app_shell::WindowSpec spec{
      .label = kMainLabel,
      .url = app_shell::WebviewUrl::external(address),
      .title = kMainTitle,
      .width = kMainWidth,
      .height = kMainHeight,
      .min_size = std::pair{kMainMinWidth, kMainMinHeight},
  };
  // The created window is not kept; later calls find it again by kMainLabel.
  auto created = app.create_window(spec);
  if (!created) return Err(created.error());
  return {};
}

Result<void> open_settings(const app_shell::App& app) {
  if (auto window = app.get_window(kSettingsLabel)) return window->set_focus();
  const app_shell::WindowSpec spec{
      .label = kSettingsLabel,
      .url = app_shell::WebviewUrl::app(kSettingsPage),
      .title = kSettingsTitle,
      .width = kSettingsWidth,
      .height = kSettingsHeight,
      .min_size = std::nullopt,
  };
  auto created = app.create_window(spec);
  if (!created) return Err(created.error());
  return {};
}

Result<Menu> extend_menu(Menu menu) {
  // All three items are built before the menu is touched, so a failure here returns before any
  // entry is inserted.
  auto server_settings =
      MenuItem::with_id(kServerSettingsId, "Server Settings\u2026", true, "CmdOrCtrl+,");
  if (!server_settings) return Err(server_settings.error());
  auto reload = MenuItem::with_id(kReloadId, "Reload", true, "CmdOrCtrl+R");
  if (!reload) return Err(reload.error());
  auto home = MenuItem::with_id(kHomeId, "Back to Start", true, "CmdOrCtrl+Shift+H");
  if (!home) return Err(home.error());

  // The top-level entries are read once: positions below refer to this reading.
  std::vector<MenuEntry>& entries = menu.entries();
  const bool first_is_submenu = !entries.empty() && std::holds_alternative<Submenu>(entries[0]);
  std::optional<std::size_t> view;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto* sub = std::get_if<Submenu>(&entries[i]); sub && sub->text == "View") {
      view = i;
      break;
    }
  }

  // Index 1 makes "Server Settings…" the second entry of the first submenu; when the bar does not
  // start with a submenu, the item goes to the end of the bar.
  if (first_is_submenu) {
    if (auto ok = std::get<Submenu>(entries[0]).insert(std::move(*server_settings), 1); !ok) {
      return Err(ok.error());
    }
  } else {
    menu.append(std::move(*server_settings));
  }

  if (view) {
    // The entry is looked up again through menu.entries() after the possible append above; that
    // append adds at the end, so the index found earlier still names "View".
    Submenu& sub = std::get<Submenu>(menu.entries()[*view]);
    if (auto ok = sub.insert(std::move(*reload), 0); !ok) return Err(ok.error());
    if (auto ok = sub.insert(std::move(*home), 1); !ok) return Err(ok.error());
    if (auto ok = sub.insert(PredefinedItem::separator(), 2); !ok) return Err(ok.error());
  } else {
    menu.append(std::move(*reload));
    menu.append(std::move(*home));
  }
  return menu;
}

Result<Menu> build_menu(const app_shell::App& app) {
  return extend_menu(Menu::default_menu(app.package().product_name));
}

void handle_menu_event(const app_shell::App& app, const std::string& id) {
  if (id == kServerSettingsId) {
    (void)open_settings(app);  // nothing to tell the user from a menu action
    return;
  }
  on_main_window(app, id);
}

void on_main_window(const app_shell::App& app, const std::string& id) {
  if (id == kHomeId) {
    // The address is resolved again on each "home" event, so a changed setting is used; with no
    // address, the settings window opens instead.
    ResolvedWebUrl resolved = settings::resolve(config_dir(app));
    if (!resolved.url) {
      (void)open_settings(app);
      return;
    }
    if (auto opened = open_main(app, *resolved.url); !opened) {
      log("could not open the web app: " + opened.error());
    }
  } else if (id == kReloadId) {
    // Without a main window, a reload does nothing; ids other than these two are ignored.
    if (auto window = app.get_window(kMainLabel)) {
      if (auto reloaded = window->reload(); !reloaded) log("reload failed: " + reloaded.error());
    }
  }
}

}  // namespace lumarelle::shell
