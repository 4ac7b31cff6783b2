/*
 * Tests for the desktop shell: how the application menu is extended with a server settings item
 * and reload and home items, the exact JSON text of event payloads, the fixed engine settings, and
 * the prefixed log line on standard error. Menu tests build a Menu, pass it through
 * shell::extend_menu and inspect the variant entries by position. Log tests swap file descriptor 2
 * for a pipe or close it, and always restore it before returning.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "shell/events.h"
#include "shell/log.h"
#include "shell/program.h"
#include "shell/windows.h"

namespace lumarelle {
namespace {

using app_shell::Menu;
using app_shell::MenuEntry;
using app_shell::MenuItem;
using app_shell::PredefinedItem;
using app_shell::Submenu;

// Returns nullptr when the entry is a submenu or a predefined item rather than an item with an id.
const MenuItem* item(const MenuEntry& entry) {
  return std::get_if<MenuItem>(&entry);
}

// The ASSERT only returns from this helper, so the calling test goes on to its next check.
void expect_item(const MenuEntry& entry, const std::string& id, const std::string& text,
                 const std::string& accelerator) {
  const MenuItem* i = item(entry);
  ASSERT_NE(i, nullptr) << "not an item with an id";
  EXPECT_EQ(i->id, id);
  EXPECT_EQ(i->text, text);
  EXPECT_EQ(i->accelerator, accelerator);
  EXPECT_TRUE(i->enabled);
}

// The default menu has no View submenu, so the settings item goes between Close Window and Quit in
// the first submenu, and reload and home are appended to the bar.
TEST(Menu, DefaultMenuWithoutViewGetsSettingsInFirstSubmenuAndTwoEntriesAtTheEnd) {
  auto menu = shell::extend_menu(Menu::default_menu("Lumarelle"));
  ASSERT_TRUE(menu) << menu.error();
  const auto& entries = menu->entries();
  ASSERT_EQ(entries.size(), 6u);  // File, Edit, Window, Help, Reload, Back to Start
  const auto& file = std::get<Submenu>(entries[0]);
  ASSERT_EQ(file.entries.size(), 3u);
  EXPECT_EQ(std::get<PredefinedItem>(file.entries[0]).kind, PredefinedItem::Kind::kCloseWindow);
  expect_item(file.entries[1], "server-settings", "Server Settings\u2026", "CmdOrCtrl+,");
  EXPECT_EQ(std::get<PredefinedItem>(file.entries[2]).kind, PredefinedItem::Kind::kQuit);
  EXPECT_EQ(std::get<Submenu>(entries[3]).text, "Help");
  expect_item(entries[4], "reload", "Reload", "CmdOrCtrl+R");
  expect_item(entries[5], "home", "Back to Start", "CmdOrCtrl+Shift+H");
}

// Only the submenu named exactly "View" gains reload, home and a separator ahead of its own
// entries; "Viewer" is left empty.
TEST(Menu, ViewSubmenuIsHeadedByReloadHomeAndASeparator) {
  Menu menu;
  menu.append(Submenu{"App", true, {PredefinedItem{PredefinedItem::Kind::kQuit, ""}}});
  menu.append(Submenu{"Viewer", true, {}});
  menu.append(Submenu{"View", true, {PredefinedItem{PredefinedItem::Kind::kMaximize, ""}}});
  auto extended = shell::extend_menu(std::move(menu));
  ASSERT_TRUE(extended) << extended.error();
  ASSERT_EQ(extended->entries().size(), 3u);  // nothing added to the bar
  EXPECT_TRUE(std::get<Submenu>(extended->entries()[1]).entries.empty());
  const auto& view = std::get<Submenu>(extended->entries()[2]);
  ASSERT_EQ(view.entries.size(), 4u);
  expect_item(view.entries[0], "reload", "Reload", "CmdOrCtrl+R");
  expect_item(view.entries[1], "home", "Back to Start", "CmdOrCtrl+Shift+H");
  EXPECT_EQ(std::get<PredefinedItem>(view.entries[2]).kind, PredefinedItem::Kind::kSeparator);
  EXPECT_EQ(std::get<PredefinedItem>(view.entries[3]).kind, PredefinedItem::Kind::kMaximize);
}

// With an empty menu or one starting with a plain item, all three new items are appended after any
// existing entries, settings first.
TEST(Menu, WithoutASubmenuFirstEverythingIsAppendedToTheBar) {
  for (bool first_item : {false, true}) {
    Menu menu;
    if (first_item) menu.append(*MenuItem::with_id("x", "X", true, ""));
    auto extended = shell::extend_menu(std::move(menu));
    ASSERT_TRUE(extended) << extended.error();
    const auto& entries = extended->entries();
    ASSERT_EQ(entries.size(), first_item ? 4u : 3u);
    const std::size_t base = first_item ? 1 : 0;
    expect_item(entries[base], "server-settings", "Server Settings\u2026", "CmdOrCtrl+,");
    expect_item(entries[base + 1], "reload", "Reload", "CmdOrCtrl+R");
    expect_item(entries[base + 2], "home", "Back to Start", "CmdOrCtrl+Shift+H");
  }
}

// Round-tripping through a JSON parser shows quotes, backslashes, control characters and the empty
// text come back unchanged under a single "message" key.
TEST(Events, ErrorPayloadKeepsTheTextExactly) {
  for (const std::string& text : {std::string("plain"), std::string("quote \" back \\ line\nend"),
                                  std::string("tab\tand \x01 control"), std::string("")}) {
    std::string payload = shell::error_payload(text);
    auto parsed = nlohmann::json::parse(payload);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["message"], text) << payload;
  }
  // The exact text has no spaces between tokens.
  EXPECT_EQ(shell::error_payload("a\"b"), R"({"message":"a\"b"})");
}

// Keys keep the order meetingId, app, names; a missing app becomes null and no names become an
// empty array.
TEST(Events, NamesUpdateHasItsKeysInOrderWithNullAppAndEmptyNames) {
  EXPECT_EQ(shell::names_update_payload({"m-1", std::nullopt, {}}),
            R"({"meetingId":"m-1","app":null,"names":[]})");
  EXPECT_EQ(shell::names_update_payload({"m-2", "Meet", {"Ada", "Grace \"G\""}}),
            R"({"meetingId":"m-2","app":"Meet","names":["Ada","Grace \"G\""]})");
}

TEST(Program, EngineSettings) {
  EngineConfig c = shell::engine_config();
  EXPECT_EQ(c.chunk_ms, 6000u);
  EXPECT_EQ(c.lag_ms, 300u);
  EXPECT_EQ(c.max_merge_bytes, 199229440u);
  EXPECT_EQ(c.retry_initial, std::chrono::seconds(2));
  EXPECT_EQ(c.retry_max, std::chrono::seconds(60));
  EXPECT_EQ(c.flush_timeout, std::chrono::seconds(20));
}

// Runs `fn` with the standard error stream redirected into a pipe; answers what was written.
template <class F>
std::string capture_stderr(F fn) {
  // fn's output must fit in the pipe's buffer, because nothing reads the pipe until fn returns.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Keeps a copy of the real standard error so it can be put back after fn.
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // After this only descriptor 2 holds the write end, so restoring it leaves no writer and read
  // reports end of file once the pipe is drained.
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  // Non-blocking, so the read loop cannot hang if the pipe is empty.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  close(fds[0]);
  return out;
}

TEST(Log, WritesThePrefixedLine) {
  EXPECT_EQ(capture_stderr([] { shell::log("loading web app from https://x.example/"); }),
            "[lumarelle-desktop] loading web app from https://x.example/\n");
}

TEST(Log, WithoutAStandardErrorStreamTheLineIsDropped) {
  int saved = dup(STDERR_FILENO);
  // With descriptor 2 closed, any write to standard error fails; log must absorb that.
  close(STDERR_FILENO);
  shell::log("nobody reads this");  // must neither fail nor crash
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Reaching this line is the whole check: log returned without crashing or throwing.
  SUCCEED();
}

}  // namespace
}  // namespace lumarelle
