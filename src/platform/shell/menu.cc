/*
 * Builds menu models and turns them into GTK menu bars, one per window. The model types (MenuItem,
 * Submenu, Menu) only store entries and check accelerators through gtk_accelerator, which maps
 * strings like "CmdOrCtrl+Shift+Z" to GTK syntax. install_menu_bar rebuilds a window's bar from
 * the app's menu. In doing so, fill walks the entry tree recursively, creates one widget per
 * entry, gives each accelerator to the first item that claims it, and connects every activatable
 * item to on_activate through a heap-allocated Activation. When an item is chosen, a predefined
 * item acts on its window through run_predefined, and an item with an id goes to the app's menu
 * handler.
 */
#include "platform/shell/menu.h"

#include <cctype>

#include "platform/shell/internal.h"

namespace lumarelle::app_shell {

// ---- model ----

Result<MenuItem> MenuItem::with_id(std::string id, std::string text, bool enabled,
                                   std::string accelerator) {
  // Only a non-empty accelerator is checked, and the string as written is stored rather than its
  // GTK form; fill converts it again when the bar is built.
  if (!accelerator.empty()) {
    if (auto parsed = gtk_accelerator(accelerator); !parsed) return Err(parsed.error());
  }
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

// A position equal to the entry count appends: with 3 entries, position 3 succeeds, while position
// 4 fails and leaves the list unchanged.
Result<void> Submenu::insert(MenuEntry entry, std::size_t position) {
  if (position > entries.size()) {
    return Err("cannot insert at position " + std::to_string(position) + " of a submenu with " +
               std::to_string(entries.size()) + " entries");
  }
  // The size check above keeps the resulting iterator between begin() and end().
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

void Submenu::append(MenuEntry entry) {
  entries.push_back(std::move(entry));
}

// Same rule as Submenu::insert, for the top-level list: position may equal the entry count but not
// exceed it.
Result<void> Menu::insert(MenuEntry entry, std::size_t position) {
  if (position > entries_.size()) {
    return Err("cannot insert at position " + std::to_string(position) + " of a menu with " +
               std::to_string(entries_.size()) + " entries");
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

void Menu::append(MenuEntry entry) {
  entries_.push_back(std::move(entry));
}

// Close Window appears in both File and Window. fill lets the first item that claims an
// accelerator keep it, so only the File copy gets CmdOrCtrl+W. Predefined items get empty text so
// they use their default labels, except About, whose label names the product.
Menu Menu::default_menu(std::string_view product_name) {
  using K = PredefinedItem::Kind;
  Menu menu;
  menu.append(
      Submenu{"File", true, {PredefinedItem{K::kCloseWindow, ""}, PredefinedItem{K::kQuit, ""}}});
  menu.append(Submenu{
      "Edit",
      true,
      {PredefinedItem{K::kUndo, ""}, PredefinedItem{K::kRedo, ""}, PredefinedItem::separator(),
       PredefinedItem{K::kCut, ""}, PredefinedItem{K::kCopy, ""}, PredefinedItem{K::kPaste, ""},
       PredefinedItem{K::kSelectAll, ""}}});
  menu.append(Submenu{"Window",
                      true,
                      {PredefinedItem{K::kMinimize, ""}, PredefinedItem{K::kMaximize, ""},
                       PredefinedItem::separator(), PredefinedItem{K::kCloseWindow, ""}}});
  menu.append(
      Submenu{"Help", true, {PredefinedItem{K::kAbout, "About " + std::string(product_name)}}});
  return menu;
}

// Splits the string on '+' into modifiers and a final key, maps each modifier to a GTK tag
// regardless of case, and turns the key into a GTK key name. GTK then parses the joined string,
// and the call fails if that yields no key value. Example: "CmdOrCtrl+," gives parts "CmdOrCtrl"
// and ",", then "<Control>" plus "comma", so "<Control>comma".
Result<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string result;
  std::string_view rest = accelerator;
  std::vector<std::string> parts;
  while (true) {
    // "+" itself may be the key: "Ctrl++".
    size_t plus = rest.find('+', rest.size() > 1 ? 1 : 0);
    // Searching from index 1 lets a leading '+' be the key. Trace of "Ctrl++": '+' is found at 4,
    // giving "Ctrl" and the rest "+". A one-character rest is always taken whole, so the key is
    // "+".
    if (plus == std::string_view::npos || rest.size() == 1) {
      parts.emplace_back(rest);
      break;
    }
    parts.emplace_back(rest.substr(0, plus));
    rest = rest.substr(plus + 1);
  }
  // A trailing '+' such as "Ctrl+" leaves an empty last part and fails here.
  if (parts.empty() || parts.back().empty())
    return Err("invalid accelerator " + std::string(accelerator));
  // Every part but the last must be a modifier. The comparison uses a lowercased copy, so "SHIFT"
  // and "Shift" both match, while the error message quotes the part as written.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (char& c : m)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
        m == "cmd" || m == "command") {
      result += "<Control>";
    } else if (m == "shift") {
      result += "<Shift>";
    } else if (m == "alt" || m == "option") {
      result += "<Alt>";
    } else if (m == "super" || m == "meta") {
      result += "<Super>";
    } else {
      return Err("invalid accelerator modifier " + parts[i] + " in " + std::string(accelerator));
    }
  }
  const std::string& key = parts.back();
  std::string name;
  // A single letter or digit is lowercased to its GTK key name ("A" becomes "a"). Any other single
  // character is looked up in the punctuation table, and one not listed leaves name empty, which
  // fails below.
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) {
      name = std::string(1, static_cast<char>(std::tolower(c)));
    } else {
      static const std::pair<char, const char*> kPunctuation[] = {
          {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
          {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
          {'-', "minus"},       {'=', "equal"},       {'+', "plus"},         {'`', "grave"}};
      for (auto [ch, n] : kPunctuation) {
        if (ch == key[0]) name = n;
      }
    }
  } else {
    // Longer names pass through unchanged, and GTK's parse below decides whether they are real key
    // names.
    name = key;  // named keys: "F5", "Escape", "Delete", ...
  }
  guint keyval = 0;
  GdkModifierType mods{};
  std::string full = result + name;
  // An empty name skips parsing, so keyval stays 0 and the key is reported invalid; a name GTK
  // does not know also leaves keyval at 0.
  if (!name.empty()) gtk_accelerator_parse(full.c_str(), &keyval, &mods);
  if (keyval == 0) return Err("invalid accelerator key " + key + " in " + std::string(accelerator));
  return full;
}

// ---- GTK menu bar ----

namespace {

// Per-item data for on_activate. The app is held weakly so a menu item never keeps the application
// alive, and the window is found again by label on every activation. kind is set for predefined
// items and id for MenuItem entries.
struct Activation {
  std::weak_ptr<AppImpl> app;
  std::string window;  // label of the window whose menu bar holds the item
  std::string id;      // for MenuItem
  std::optional<PredefinedItem::Kind> kind;
};

// Carries out a predefined item on the window whose menu bar holds it; the editing commands go to
// that window's web view.
void run_predefined(AppImpl& app, WindowImpl& window, PredefinedItem::Kind kind) {
  using K = PredefinedItem::Kind;
  const auto edit = [&](const char* command) {
    webkit_web_view_execute_editing_command(window.view, command);
  };
  switch (kind) {
    case K::kSeparator:
      break;
    case K::kCloseWindow:
      gtk_window_close(GTK_WINDOW(window.window));
      break;
    case K::kQuit:
      app.handle().exit();
      break;
    case K::kUndo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case K::kRedo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case K::kCut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case K::kCopy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case K::kPaste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case K::kSelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case K::kMinimize:
      gtk_window_iconify(GTK_WINDOW(window.window));
      break;
    // Maximize toggles: a window that is already maximized is restored instead.
    case K::kMaximize:
      if (gtk_window_is_maximized(GTK_WINDOW(window.window))) {
        gtk_window_unmaximize(GTK_WINDOW(window.window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window.window));
      }
      break;
    // The About dialog takes its name, version and description from the built-in package info; the
    // version is formatted as major.minor.patch, e.g. 2.10.0.
    case K::kAbout: {
      const PackageInfo& p = app.context.built_in.package;
      const std::string version = std::to_string(p.version.major) + "." +
                                  std::to_string(p.version.minor) + "." +
                                  std::to_string(p.version.patch);
      gtk_show_about_dialog(GTK_WINDOW(window.window), "program-name",
                            std::string(p.product_name).c_str(), "version", version.c_str(),
                            "comments", std::string(p.description).c_str(), nullptr);
      break;
    }
  }
}

// Signal handler for every menu item; it does nothing once the app is gone. A predefined item also
// needs its window to still exist. An item with an id is reported to the menu handler, if one is
// set, even when its window has closed.
void on_activate(GtkMenuItem*, gpointer data) {
  const auto* a = static_cast<const Activation*>(data);
  auto app = a->app.lock();
  if (!app) return;
  auto window = app->find(a->window);
  if (a->kind) {
    if (window) run_predefined(*app, *window, *a->kind);
    return;
  }
  if (app->menu_handler) {
    App handle = app->handle();
    std::string id = a->id;  // the handler may close the window and free this item
    app->menu_handler(handle, id);
  }
}

// Moves the Activation to the heap and hands it to the signal connection; the destroy callback
// deletes it when the connection goes away, so each connected item owns one Activation.
void connect(GtkWidget* item, Activation activation) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), new Activation(std::move(activation)),
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
}

// An invalid accelerator is dropped here without an error, since MenuItem::with_id is where it
// gets reported. The GTK string is parsed again to get the key value and modifier mask that
// gtk_widget_add_accelerator takes.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& accelerator) {
  auto parsed = gtk_accelerator(accelerator);
  if (!parsed) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(parsed->c_str(), &key, &mods);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

struct Predefined {
  const char* text;
  const char* accelerator;
};

// Default label and accelerator for each predefined kind. Minimize, Maximize and About have no
// shortcut, and a separator gets two empty strings.
Predefined predefined_defaults(PredefinedItem::Kind kind) {
  using K = PredefinedItem::Kind;
  switch (kind) {
    case K::kCloseWindow:
      return {"Close Window", "CmdOrCtrl+W"};
    case K::kQuit:
      return {"Quit", "CmdOrCtrl+Q"};
    case K::kUndo:
      return {"Undo", "CmdOrCtrl+Z"};
    case K::kRedo:
      return {"Redo", "CmdOrCtrl+Shift+Z"};
    case K::kCut:
      return {"Cut", "CmdOrCtrl+X"};
    case K::kCopy:
      return {"Copy", "CmdOrCtrl+C"};
    case K::kPaste:
      return {"Paste", "CmdOrCtrl+V"};
    case K::kSelectAll:
      return {"Select All", "CmdOrCtrl+A"};
    case K::kMinimize:
      return {"Minimize", ""};
    case K::kMaximize:
      return {"Maximize", ""};
    case K::kAbout:
      return {"About", ""};
    case K::kSeparator:
      break;
  }
  return {"", ""};
}

// Appends one widget per entry to shell and recurses into submenus. used_accelerators is shared
// across the whole tree of one window, so each shortcut belongs to at most one item in that bar.
void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, AppImpl& app,
          WindowImpl& window, std::vector<std::string>& used_accelerators) {
  const auto accelerate = [&](GtkWidget* item, const std::string& accelerator) {
    if (accelerator.empty()) return;
    // One key, one item: the first item that claims an accelerator keeps it.
    for (const auto& a : used_accelerators) {
      if (a == accelerator) return;
    }
    used_accelerators.push_back(accelerator);
    add_accelerator(item, window.accel, accelerator);
  };
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    if (const auto* i = std::get_if<MenuItem>(&entry)) {
      item = gtk_menu_item_new_with_label(i->text.c_str());
      gtk_widget_set_sensitive(item, i->enabled);
      accelerate(item, i->accelerator);
      // A MenuItem carries its id and no kind, which on_activate uses to route it to the menu
      // handler.
      connect(item, Activation{app.weak_from_this(), window.label, i->id, std::nullopt});
    } else if (const auto* p = std::get_if<PredefinedItem>(&entry)) {
      if (p->kind == PredefinedItem::Kind::kSeparator) {
        item = gtk_separator_menu_item_new();
      } else {
        Predefined d = predefined_defaults(p->kind);
        // The item's own text overrides the default label, but its accelerator always comes from
        // the defaults.
        item = gtk_menu_item_new_with_label(p->text.empty() ? d.text : p->text.c_str());
        accelerate(item, d.accelerator);
        connect(item, Activation{app.weak_from_this(), window.label, {}, p->kind});
      }
    } else if (const auto* s = std::get_if<Submenu>(&entry)) {
      item = gtk_menu_item_new_with_label(s->text.c_str());
      gtk_widget_set_sensitive(item, s->enabled);
      GtkWidget* sub = gtk_menu_new();
      // Each submenu gets the window's accel group, so its items' accelerators share one group
      // with the rest of the bar.
      gtk_menu_set_accel_group(GTK_MENU(sub), window.accel);
      fill(GTK_MENU_SHELL(sub), s->entries, app, window, used_accelerators);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    }
    gtk_menu_shell_append(shell, item);
  }
}

}  // namespace

// Rebuilds the window's menu bar from scratch. The old bar and accel group are removed first, so
// repeated calls do not stack bars or register shortcuts twice. When the app has no menu, the
// window is left with no menu bar.
void install_menu_bar(AppImpl& app, WindowImpl& window) {
  if (window.menubar != nullptr) {
    gtk_widget_destroy(window.menubar);
    window.menubar = nullptr;
  }
  if (window.accel != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(window.window), window.accel);
    g_object_unref(window.accel);
    window.accel = nullptr;
  }
  if (!app.menu) return;
  window.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window.window), window.accel);
  window.menubar = gtk_menu_bar_new();
  // A fresh list on each call, so accelerator conflicts are settled per window, and the first item
  // in menu order wins.
  std::vector<std::string> used;
  fill(GTK_MENU_SHELL(window.menubar), app.menu->entries(), app, window, used);
  gtk_box_pack_start(GTK_BOX(window.box), window.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(window.menubar);
}

}  // namespace lumarelle::app_shell
