/*
 * Checks what the configuration layer builds in at compile time: the package identity and page
 * settings, version-string parsing, the per-command permission list, the access rules resolved per
 * command, identifiers and rules for remote web origins, and the embedded and on-disk icons. It
 * also checks the helper thread that runs the application context. Each test calls one free
 * function of the `config` namespace and compares its whole result with fixed values, so any
 * change to the built-in tables must be mirrored here.
 */
#include "config/built_in.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "config/permissions.h"
#include "config/window_icons.h"

namespace lumarelle {
namespace {

TEST(Identity, PackageInformation) {
  BuiltIn built = config::built_in();
  EXPECT_EQ(built.package.product_name, "Lumarelle");
  EXPECT_EQ(built.package.version, (SemVer{0, 1, 0}));
  EXPECT_EQ(built.package.identifier, "io.brenlo.lumarelle");
  EXPECT_EQ(built.package.package_name, "lumarelle-desktop");
  EXPECT_EQ(built.package.authors, "");
  EXPECT_FALSE(built.config.declares_windows);
  EXPECT_TRUE(built.config.global_bridge_object);
  EXPECT_FALSE(built.config.content_security_policy);
  EXPECT_EQ(built.config.page_dir, "../ui");
}

TEST(Identity, VersionParsing) {
  EXPECT_EQ(config::parse_version("12.0.3").value(), (SemVer{12, 0, 3}));
  // Each string misses the strict three-number form in a different way: too few parts, a trailing
  // dot, a leading zero, a fourth part, a non-digit, or a prefix.
  for (const char* bad : {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3.4", "1.2.x", "v1.2.3"}) {
    EXPECT_FALSE(config::parse_version(bad)) << bad;
  }
}

TEST(Permissions, OneAllowAndOneDenyPerCommand) {
  auto list = config::app_permissions();
  ASSERT_EQ(list.size(), 18u);
  std::set<std::string> ids;
  for (const Permission& p : list) {
    ids.insert(p.identifier);
    // No permission sets any of its optional fields; only the identifier and the command lists
    // carry data.
    EXPECT_FALSE(p.description || p.scope_allowed || p.scope_denied || p.platforms || p.version);
    // A permission names exactly one command, in either its allow list or its deny list but not
    // both.
    EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << p.identifier;
  }
  // 18 distinct identifiers for 18 entries means no identifier is repeated.
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_TRUE(ids.count("allow-capture-set-token"));
  EXPECT_TRUE(ids.count("deny-settings-get"));
  // The list runs command by command in alphabetical order, allow before deny, so index 2 is the
  // allow entry of the second command.
  EXPECT_EQ(list[2].identifier, "allow-capture-set-token");
  EXPECT_EQ(list[2].commands_allowed, std::vector<std::string>{"capture_set_token"});
  EXPECT_EQ(list[3].commands_denied, std::vector<std::string>{"capture_set_token"});
}

TEST(Permissions, IdentifiersAndTheirCommands) {
  const char* const expected[][2] = {
      {"allow-capture-capabilities", "capture_capabilities"},
      {"deny-capture-capabilities", "capture_capabilities"},
      {"allow-capture-set-token", "capture_set_token"},
      {"deny-capture-set-token", "capture_set_token"},
      {"allow-capture-start", "capture_start"},
      {"deny-capture-start", "capture_start"},
      {"allow-capture-status", "capture_status"},
      {"deny-capture-status", "capture_status"},
      {"allow-capture-stop", "capture_stop"},
      {"deny-capture-stop", "capture_stop"},
      {"allow-names-start", "names_start"},
      {"deny-names-start", "names_start"},
      {"allow-names-stop", "names_stop"},
      {"deny-names-stop", "names_stop"},
      {"allow-settings-get", "settings_get"},
      {"deny-settings-get", "settings_get"},
      {"allow-settings-set", "settings_set"},
      {"deny-settings-set", "settings_set"},
  };
  auto list = config::app_permissions();
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    const Permission& p = list[i];
    EXPECT_EQ(p.identifier, expected[i][0]);
    // Even indices hold allow entries and odd indices deny entries; the other list of each entry
    // must stay empty.
    const bool allow = i % 2 == 0;
    EXPECT_EQ(allow ? p.commands_allowed : p.commands_denied,
              std::vector<std::string>{expected[i][1]})
        << p.identifier;
    EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty()) << p.identifier;
  }
}

TEST(BuiltInRules, ResolvedForm) {
  BuiltIn built = config::built_in();
  // The capture, names and event-listen commands resolve to the "main" window with a false flag
  // and the local address. The settings commands resolve to the "settings" window with a true flag
  // and an empty string.
  const ResolvedEntry dev{{"main"}, false, "http://localhost:5173"};
  const ResolvedEntry page{{"settings"}, true, ""};
  struct Case {
    const char* name;
    std::vector<ResolvedEntry> entries;
  };
  const Case cases[] = {
      {"capture_capabilities", {dev}},
      {"capture_set_token", {dev}},
      {"capture_start", {dev}},
      {"capture_status", {dev}},
      {"capture_stop", {dev}},
      {"names_start", {dev}},
      {"names_stop", {dev}},
      {"plugin:event|listen", {dev}},
      {"plugin:event|unlisten", {dev}},
      {"settings_get", {page}},
      {"settings_set", {page}},
      {"plugin:event|emit", {}},
      {"plugin:event|emit_to", {}},
      {"plugin:window|close", {}},
  };
  // Whole vectors are compared, so an extra or duplicated entry fails the test. An empty vector
  // means no rule grants the command at all.
  for (const Case& c : cases)
    EXPECT_EQ(built.rules->entries(c.name), c.entries) << c.name;
}

TEST(RemoteRule, IdentifierAndFields) {
  struct Case {
    const char* origin;
    const char* id;
  };
  const Case cases[] = {
      {"https://app.example.com", "remote-web-https---app-example-com"},
      {"http://127.0.0.1:8080", "remote-web-http---127-0-0-1-8080"},
      {"https://[::1]:9000", "remote-web-https------1--9000"},
      {"https://xn--bcher-kva.example", "remote-web-https---xn--bcher-kva-example"},
      // One decoded character, even written with several bytes, is one "-".
      {"https://b\xC3\xBC"
       "cher",
       "remote-web-https---b-cher"},
      {"https://A\xE2\x82\xAC"
       "Z",
       "remote-web-https---A-Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(config::remote_rule_identifier(c.origin), c.id) << c.origin;

  // From an address: its origin only, the default port left out, the host in ASCII form.
  const Case addresses[] = {
      {"https://App.Example.com:443/platform/?q=1#x", "remote-web-https---app-example-com"},
      {"https://app.example.com:8443/a", "remote-web-https---app-example-com-8443"},
      {"http://app.example.com:80", "remote-web-http---app-example-com"},
      {"http://127.0.0.1:8080/x", "remote-web-http---127-0-0-1-8080"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "remote-web-https---xn--bcher-kva-example"},
  };
  for (const Case& c : addresses) {
    // origin_of drops the path, query and fragment, lowercases the host, leaves out the default
    // port (443 for https, 80 for http) and converts a non-ASCII host to its punycode form before
    // the identifier is built.
    auto origin = config::origin_of(c.origin);
    ASSERT_TRUE(origin) << c.origin;
    EXPECT_EQ(config::remote_rule_identifier(*origin), c.id) << c.origin;
  }

  // A remote origin gets only allow permissions, granted to the "main" window. None of the
  // settings permissions is included.
  AccessRule rule = config::remote_web_rule("https://app.example.com");
  EXPECT_EQ(rule.description, "");
  EXPECT_EQ(rule.remote_origins, std::vector<std::string>{"https://app.example.com"});
  EXPECT_FALSE(rule.embedded_pages);
  EXPECT_EQ(rule.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(rule.webviews.empty());
  EXPECT_FALSE(rule.platforms);
  // The order is fixed and is not alphabetical (set-token follows stop), and the vectors are
  // compared exactly.
  const std::vector<std::string> expected = {
      "allow-capture-capabilities", "allow-capture-start",     "allow-capture-stop",
      "allow-capture-set-token",    "allow-capture-status",    "allow-names-start",
      "allow-names-stop",           "core:event:allow-listen", "core:event:allow-unlisten"};
  EXPECT_EQ(rule.permissions, expected);
}

TEST(WindowIcons, PngImagesCompiledIn) {
  auto icons = config::window_icons();
  ASSERT_EQ(icons.size(), 2u);
  for (const EmbeddedFile& f : icons) {
    // More than 8 bytes guarantees that indices 1 to 3 exist for the signature check below.
    ASSERT_GT(f.data.size(), 8u);
    EXPECT_EQ(f.data[1], 'P');
    EXPECT_EQ(f.data[2], 'N');
    EXPECT_EQ(f.data[3], 'G');
    // The recorded size must match the bytes held, and the icons are stored without brotli
    // compression.
    EXPECT_EQ(f.size, f.data.size());
    EXPECT_FALSE(f.brotli);
  }
}

std::string read_icon(std::string_view name) {
  // If the file is missing, the stream fails and an empty string comes back. The size checks below
  // then fail instead of reading out of range.
  std::ifstream in(std::string(LUMARELLE_SOURCE_DIR) + "/" + std::string(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height of a PNG image from its header.
std::pair<unsigned, unsigned> png_size(const std::string& data) {
  // Reads four bytes as a big-endian unsigned value. Each char is cast to unsigned char first so
  // that bytes of 0x80 and above do not sign-extend.
  auto be32 = [&](size_t at) {
    return (unsigned(static_cast<unsigned char>(data[at])) << 24) |
           (unsigned(static_cast<unsigned char>(data[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(data[at + 2])) << 8) |
           unsigned(static_cast<unsigned char>(data[at + 3]));
  };
  // Returns {0, 0} for data too short to hold the header or without the PNG signature, so the
  // caller's size comparison fails cleanly.
  if (data.size() < 24 || data.compare(1, 3, "PNG") != 0) return {0, 0};
  // In the PNG format the header chunk holds the width at byte 16 and the height at byte 20. For
  // example, bytes 00 00 00 20 at offset 16 give a width of 32.
  return {be32(16), be32(20)};
}

TEST(BundleIcons, FiveFilesOfTheRightKinds) {
  // The test depends on this order: three PNG files of 32, 128 and 256 pixels, then the icns file,
  // then the ico file.
  const auto& icons = AppConfig::kBundleIcons;
  EXPECT_EQ(png_size(read_icon(icons[0])), (std::pair{32u, 32u}));
  EXPECT_EQ(png_size(read_icon(icons[1])), (std::pair{128u, 128u}));
  EXPECT_EQ(png_size(read_icon(icons[2])), (std::pair{256u, 256u}));
  const std::string icns = read_icon(icons[3]);
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  const std::string ico = read_icon(icons[4]);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));  // reserved 0, type 1 (icon)
  EXPECT_EQ(static_cast<unsigned char>(ico[4]), 4u);        // 16, 32, 48 and 256 pixels
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  size_t stack = 0;
  // The test relies on run_on_context_thread returning only after the callable has finished,
  // because `stack` is read right after it returns. An ASSERT inside the lambda leaves only the
  // lambda.
  config::run_on_context_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  // The check is at-least because the stack size the thread reports may be rounded up.
  EXPECT_GE(stack, config::kContextThreadStack);
}

TEST(ContextThreadDeathTest, FailureExitsWith101AndAnUnprefixedLine) {
  // The threadsafe style re-runs the test binary for the death test, which suits code that creates
  // a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchored pattern requires the message to start the line with no prefix, and the process
  // must exit with code 101.
  EXPECT_EXIT(config::run_on_context_thread([] { throw std::runtime_error("bad pattern"); }),
              ::testing::ExitedWithCode(101),
              "^the application context failed during its creation: bad pattern");
}

}  // namespace
}  // namespace lumarelle
