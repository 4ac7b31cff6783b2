// The menu model: a menu bar of submenus, items with an id, a text and an accelerator,
// separators and the shell's predefined items. Every window shows the application's menu as
// its menu bar; choosing an item with an id sends a menu event with that id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace lumarelle::app_shell {

class App;

// An item that sends a menu event with its id. Accelerators are written like "CmdOrCtrl+R",
// "CmdOrCtrl+Shift+H", "CmdOrCtrl+,": modifiers CmdOrCtrl (Control on Linux), Ctrl, Shift,
// Alt, Super, then one key.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "" for none

  // Checks the accelerator.
  static Result<MenuItem> with_id(std::string id, std::string text, bool enabled,
                                  std::string accelerator);
};

// Items that act by themselves (no menu event).
struct PredefinedItem {
  enum class Kind {
    kSeparator,
    kCloseWindow,
    kQuit,
    kUndo,
    kRedo,
    kCut,
    kCopy,
    kPaste,
    kSelectAll,
    kMinimize,
    kMaximize,
    kAbout
  };
  Kind kind;
  std::string text;  // "" for the default text

  static PredefinedItem separator() { return {Kind::kSeparator, ""}; }
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, PredefinedItem, Submenu>;

struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> entries;

  // Inserts at `position` (0 = first); fails when position > number of entries.
  Result<void> insert(MenuEntry entry, std::size_t position);
  void append(MenuEntry entry);
};

class Menu {
 public:
  // The platform's default menu: "File" (Close Window, Quit), "Edit" (Undo, Redo, Cut, Copy,
  // Paste, Select All), "Window" (Minimize, Maximize, Close Window) and "Help" (About); no
  // "View".
  static Menu default_menu(std::string_view product_name);

  const std::vector<MenuEntry>& entries() const { return entries_; }
  std::vector<MenuEntry>& entries() { return entries_; }
  Result<void> insert(MenuEntry entry, std::size_t position);
  void append(MenuEntry entry);

 private:
  std::vector<MenuEntry> entries_;
};

// Parses an accelerator into GTK's accelerator syntax ("<Control>comma"); error for an
// unknown modifier or key.
Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace lumarelle::app_shell
