// Parts of the application shell that need no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <brotli/decode.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/built_in.h"
#include "config/window_icons.h"
#include "platform/shell/app.h"
#include "platform/shell/bridge.h"
#include "platform/shell/context.h"
#include "platform/shell/menu.h"
#include "platform/shell/paths.h"
#include "support/env_guard.h"
#include "ui/embedded_pages.h"

namespace lumarelle::app_shell {
namespace {

using testing::EnvGuard;

// Checks that the data and config directories follow the XDG base-directory rules: the variable's
// value when it is usable, otherwise a fallback under HOME, with the identifier as the last path
// component in every case.
TEST(Paths, XdgBaseDirectoriesNamedAfterTheIdentifier) {
  // A guard is declared for each of the three variables before any of them is changed, so every
  // variable this test alters is covered.
  EnvGuard home("HOME"), data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  // With both XDG variables unset, the expected paths show the fallbacks: HOME plus ".local/share"
  // for data and HOME plus ".config" for config.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app_data_dir("io.brenlo.lumarelle").value(),
            "/home/someone/.local/share/io.brenlo.lumarelle");
  EXPECT_EQ(app_config_dir("io.brenlo.lumarelle").value(),
            "/home/someone/.config/io.brenlo.lumarelle");
  // Absolute values replace the fallback outright, so "/data" plus the identifier is the whole
  // data path.
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("XDG_CONFIG_HOME", "/conf", 1);
  EXPECT_EQ(app_data_dir("io.brenlo.lumarelle").value(), "/data/io.brenlo.lumarelle");
  EXPECT_EQ(app_config_dir("io.brenlo.lumarelle").value(), "/conf/io.brenlo.lumarelle");
  // Relative values are ignored.
  setenv("XDG_DATA_HOME", "relative", 1);
  // The empty value here behaves like an unset one: both calls below expect the HOME fallback,
  // this time with the one-letter identifier "x".
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(app_data_dir("x").value(), "/home/someone/.local/share/x");
  EXPECT_EQ(app_config_dir("x").value(), "/home/someone/.config/x");
}

// Expects exactly four top-level submenus, in a fixed order, and a File submenu that holds only
// Close Window and then Quit.
TEST(Menu, DefaultMenuMirrorsTheWindowsLayout) {
  Menu menu = Menu::default_menu("Lumarelle");
  ASSERT_EQ(menu.entries().size(), 4u);
  const char* titles[] = {"File", "Edit", "Window", "Help"};
  for (size_t i = 0; i < 4; ++i) {
    // get_if answers null when the entry is not a Submenu, so the ASSERT_NE stops the test before
    // the null pointer is read.
    const auto* sub = std::get_if<Submenu>(&menu.entries()[i]);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->text, titles[i]);
  }
  const auto& file = std::get<Submenu>(menu.entries()[0]).entries;
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(std::get<PredefinedItem>(file[0]).kind, PredefinedItem::Kind::kCloseWindow);
  EXPECT_EQ(std::get<PredefinedItem>(file[1]).kind, PredefinedItem::Kind::kQuit);
}

// Checks that insert accepts an index up to the current size, where it appends, and refuses any
// index past the end.
TEST(Menu, InsertIntoSubmenusAndBounds) {
  Menu menu = Menu::default_menu("Lumarelle");
  auto& file = std::get<Submenu>(menu.entries()[0]);
  auto item = MenuItem::with_id("server-settings", "Server Settings\u2026", true, "CmdOrCtrl+,");
  ASSERT_TRUE(item);
  // Index 1 puts the item between Close Window and Quit, so Quit moves from index 1 to index 2.
  ASSERT_TRUE(file.insert(*item, 1));
  EXPECT_EQ(std::get<MenuItem>(file.entries[1]).id, "server-settings");
  EXPECT_EQ(std::get<PredefinedItem>(file.entries[2]).kind, PredefinedItem::Kind::kQuit);
  // The File submenu now has three entries, so 5 is past its end and insert answers false.
  EXPECT_FALSE(file.insert(PredefinedItem::separator(), 5));
  // The top level has four submenus: index 4 equals the size and appends, while 9 is past the end
  // and is refused.
  EXPECT_TRUE(menu.insert(PredefinedItem::separator(), 4));
  EXPECT_FALSE(menu.insert(PredefinedItem::separator(), 9));
}

TEST(Menu, Accelerators) {
  struct Case {
    const char* text;
    const char* gtk;
  };
  // CmdOrCtrl and Ctrl both become <Control>, punctuation keys become key names ("," to comma, the
  // second "+" in "Ctrl++" to plus), and single letters are lowercased, while F4 keeps its case.
  const Case good[] = {{"CmdOrCtrl+,", "<Control>comma"},
                       {"CmdOrCtrl+R", "<Control>r"},
                       {"CmdOrCtrl+Shift+H", "<Control><Shift>h"},
                       {"Alt+F4", "<Alt>F4"},
                       {"Ctrl++", "<Control>plus"}};
  for (const Case& c : good) {
    auto parsed = gtk_accelerator(c.text);
    // On failure the message shows the input text and the parser's own error, read from the failed
    // result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.gtk);
  }
  // Refused inputs: empty text, a modifier with no key after it, an unknown modifier and an
  // unknown key name.
  for (const char* bad : {"", "CmdOrCtrl+", "Hyper+R", "CmdOrCtrl+NoSuchKey"}) {
    EXPECT_FALSE(gtk_accelerator(bad)) << bad;
    // with_id is checked only for the non-empty texts; the empty one is tested against
    // gtk_accelerator alone.
    if (bad[0] != '\0') {
      EXPECT_FALSE(MenuItem::with_id("x", "x", true, bad)) << bad;
    }
  }
}

// Builds a capture_start call from window "main" with an https origin and a Responder made from
// null, so the argument readers can be tested without any web view.
Invoke call_with(nlohmann::json args) {
  return Invoke{"capture_start", std::move(args), "main", "https://a.example", Responder(nullptr)};
}

TEST(Arguments, ReadersNameTheKeyAndTheCommand) {
  Invoke call = call_with({{"meetingId", "m1"},
                           {"startOffsetMs", 1500},
                           {"token", nullptr},
                           {"request", true},
                           {"negative", -1},
                           {"text", "x"}});
  EXPECT_EQ(string_arg(call, "meetingId").value(), "m1");
  EXPECT_EQ(optional_u64_arg(call, "startOffsetMs").value(), 1500u);
  // A JSON null counts as absent, the same as a key that is not there: both give an empty optional
  // and not an error.
  EXPECT_EQ(optional_string_arg(call, "token").value(), std::nullopt);  // null = absent
  EXPECT_EQ(optional_string_arg(call, "missing").value(), std::nullopt);
  EXPECT_EQ(optional_bool_arg(call, "request").value(), true);

  // The error for a missing required argument names both the key and the command, which is why
  // both substrings are checked.
  auto missing = string_arg(call, "apiUrl");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("apiUrl"), std::string::npos);
  EXPECT_NE(missing.error().find("capture_start"), std::string::npos);
  // The unsigned reader refuses both a negative number and a string, so -1 is never turned into a
  // large unsigned value.
  EXPECT_FALSE(optional_u64_arg(call, "negative"));
  EXPECT_FALSE(optional_u64_arg(call, "text"));
  auto wrong = optional_bool_arg(call, "text");
  ASSERT_FALSE(wrong);
  // Type errors quote the key in backticks.
  EXPECT_NE(wrong.error().find("`text`"), std::string::npos);
  // A boolean is refused where a string is required; the readers do not convert between types.
  EXPECT_FALSE(string_arg(call, "request"));
}

// The lone byte 0xE9 is not valid UTF-8; the test requires that resolving with either JSON type
// and rejecting with that text all complete without throwing.
TEST(Responder, AnswersWithTextThatIsNotUtf8) {
  // A command's answer may carry an operating-system text in a locale that is not UTF-8.
  Responder plain(nullptr);
  EXPECT_NO_THROW(plain.resolve(nlohmann::json{{"lastError", "caf\xE9"}}));
  Responder ordered(nullptr);
  EXPECT_NO_THROW(ordered.resolve(nlohmann::ordered_json{{"lastError", "caf\xE9"}}));
  Responder rejected(nullptr);
  EXPECT_NO_THROW(rejected.reject("caf\xE9"));
}

// The single embedded page is stored brotli-compressed together with its uncompressed size;
// decompressing it must give back the source file byte for byte.
TEST(EmbeddedPages, IndexDecompressesToTheSourcePage) {
  auto pages = ui::embedded_pages();
  ASSERT_EQ(pages.size(), 1u);
  const EmbeddedFile& page = pages[0];
  EXPECT_EQ(page.path, "/index.html");
  EXPECT_TRUE(page.brotli);
  std::ifstream in(std::string(LUMARELLE_SOURCE_DIR) + "/ui/index.html", std::ios::binary);
  std::ostringstream source;
  source << in.rdbuf();
  ASSERT_EQ(page.size, source.str().size());
  // Compressed data shorter than the recorded size shows the page was actually compressed.
  EXPECT_LT(page.data.size(), page.size);
  // The buffer is sized to the recorded uncompressed length; the decoder writes the length it
  // produced back into size, and only that prefix is compared.
  std::string out(page.size, '\0');
  size_t size = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(page.data.size(), page.data.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(out.substr(0, size), source.str());
}

TEST(Context, DefaultIconFromTheCompiledInImagesOrNone) {
  Context context = make_context(config::built_in(), ui::embedded_pages(), config::window_icons());
  // One default icon image is expected for each of the two compiled-in icon files.
  EXPECT_EQ(context.default_icon.size(), 2u);
  EXPECT_EQ(context.bridge_script, bridge_script());
  // The bridge script is the one make_context stores, and it defines the bridge global that pages
  // call.
  EXPECT_NE(context.bridge_script.find("__TAURI__"), std::string::npos);
  EXPECT_EQ(context.built_in.package.identifier, "io.brenlo.lumarelle");

  static const unsigned char kNotPng[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  // The first entry is a real compiled-in icon; the second is seven bytes of plain text marked as
  // not compressed.
  const EmbeddedFile broken[] = {config::window_icons()[0],
                                 {"bad", kNotPng, sizeof kNotPng, false}};
  Context without = make_context(config::built_in(), ui::embedded_pages(), broken);
  // With one good icon and one that is not a PNG the icon list is empty, not a list holding just
  // the good image.
  EXPECT_TRUE(without.default_icon.empty());
}

TEST(Builder, FailsWithoutADisplay) {
  // With neither display variable set there is nothing to connect to, and build must answer an
  // error instead of an App.
  EnvGuard display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Builder builder;
  // The empty braces pass no window icons at all.
  auto app = builder.build(make_context(config::built_in(), ui::embedded_pages(), {}));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "cannot open the display");
}

}  // namespace
}  // namespace lumarelle::app_shell
