/*
 * Tests for the web address settings: parsing and normalising a URL, reading a settings file,
 * choosing the address from its sources in order, saving it, and showing the result as a view and
 * as JSON. The fixture gives each test a fresh temporary directory and clears LUMARELLE_WEB_URL
 * before and after, so neither the caller's environment nor an earlier test decides which source
 * wins. Tests that write a file or set the variable then call resolve, save_web_url or view
 * against that directory. The TEST cases use no directory at all and check only pure parsing and
 * formatting.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumarelle {
namespace {

namespace fs = std::filesystem;

// Copied into a std::string so EXPECT_EQ against href() compares text, not pointers.
const std::string kBuild(settings::kBuildDefault);

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/lumarelle-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the path is set here; nothing creates the directory until write_settings or
    // save_web_url does, which SaveWritesTheExactNormalisedForm relies on.
    dir_ = root_ / "config" / "io.brenlo.lumarelle";
    unsetenv("LUMARELLE_WEB_URL");
  }
  void TearDown() override {
    // Tests call setenv with overwrite, so the variable must be cleared again or it would leak
    // into later tests.
    unsetenv("LUMARELLE_WEB_URL");
    fs::remove_all(root_);
  }
  void write_settings(const std::string& content) {
    fs::create_directories(*dir_);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before resolve reads it; binary mode writes BOMs and other bytes unchanged.
    std::ofstream(*dir_ / "settings.json", std::ios::binary) << content;
  }
  std::string read_settings() {
    std::ifstream in(*dir_ / "settings.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
  ConfigDir dir_;
};

TEST(ParseWebUrl, AcceptsHttpAndHttpsAndNormalises) {
  struct Case {
    const char* input;
    const char* href;
  };
  // Leading and trailing space is trimmed, scheme and host are lower-cased, an empty path becomes
  // "/" and a default port such as 443 for https is dropped.
  const Case cases[] = {
      {"  HTTPS://App.Example.COM  ", "https://app.example.com/"},
      {"\xE2\x80\x83https://a.example/x\xC2\xA0", "https://a.example/x"},  // Unicode spaces
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"https://a.example:443/p?q#f", "https://a.example/p?q#f"},
  };
  for (const Case& c : cases) {
    auto parsed = settings::parse_web_url(c.input);
    // ASSERT returns from the test at the first input that fails to parse, so parsed.error() is
    // only read when there is an error.
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->href(), c.href);
  }
}

TEST(ParseWebUrl, RefusalTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Parse failures carry a "not a URL: " prefix, while a well-formed address with any scheme other
  // than http or https gets a single separate refusal; the empty string counts as a relative URL.
  const Case cases[] = {
      {"app.example.com", "not a URL: relative URL without a base"},
      {"https://", "not a URL: empty host"},
      {"http://a.example:99999/", "not a URL: invalid port number"},
      {"http://1.2.3.256/", "not a URL: invalid IPv4 address"},
      {"http://[::1/", "not a URL: invalid IPv6 address"},
      {"http://a b.example/", "not a URL: invalid domain character"},
      {"http://a\xEF\xBF\xBD.example/", "not a URL: invalid international domain name"},
      {"", "not a URL: relative URL without a base"},
      {"mailto:someone@example.com", "use an http:// or https:// address"},
      {"ftp://files.example/", "use an http:// or https:// address"},
      {"file:///etc/passwd", "use an http:// or https:// address"},
      {"lumarelle://localhost/index.html", "use an http:// or https:// address"},
  };
  for (const Case& c : cases) {
    auto parsed = settings::parse_web_url(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

TEST(ParseSettings, ReadingRules) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    bool ok;
    std::optional<std::string> web_url;
  };
  // Each case gives the file content, whether reading succeeds and the webUrl found. The top level
  // is an object with an exact-case "webUrl" key, or an array of at most one string or null;
  // duplicate keys, non-string values, trailing values and a bare string fail. The URL itself is
  // not checked here, so "x" is accepted.
  const Case cases[] = {
      {R"({"webUrl": "https://a.example/"})", true, "https://a.example/"},
      {" \n{\"webUrl\":\"x\"}\n\t ", true, "x"},
      {R"({"other": {"webUrl": 1}, "webUrl": "x", "more": [1, 2]})", true, "x"},
      {R"({"webUrl": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"weburl": "x", "WebUrl": "y"})", true, std::nullopt},
      {R"(["https://a.example/"])", true, "https://a.example/"},
      {R"([])", true, std::nullopt},
      {R"([null])", true, std::nullopt},
      {R"(["a", "b"])", false, std::nullopt},
      {R"({"webUrl": "x", "webUrl": "x"})", false, std::nullopt},
      {R"({"webUrl": 5})", false, std::nullopt},
      {R"({"webUrl": ["x"]})", false, std::nullopt},
      {R"({"webUrl": "x"} {})", false, std::nullopt},
      {R"({"webUrl": "x"},)", false, std::nullopt},
      {R"("https://a.example/")", false, std::nullopt},
      {R"({"webUrl": "x")", false, std::nullopt},
      {"", false, std::nullopt},
      // Only JSON white space may surround the value: no byte order mark, no NUL padding.
      {"\xEF\xBB\xBF{\"webUrl\": \"x\"}", false, std::nullopt},
      {"{\"webUrl\": \"x\"}\0garbage"s, false, std::nullopt},
      {"{\"webUrl\": \"x\"}\0\0\0"s, false, std::nullopt},
      {"\0{\"webUrl\": \"x\"}"s, false, std::nullopt},
      // Other keys are skipped whatever their values, also numbers beyond a double's range.
      {R"({"other": 1e400, "webUrl": "x"})", true, "x"},
      {R"({"other": [-1E+999, 2e-999, 123456789012345678901234567890], "webUrl": "x"})", true, "x"},
      {R"({"webUrl": "1e400"})", true, "1e400"},
      {R"({"webUrl": "a\"1e400"})", true, "a\"1e400"},
      {R"({"webUrl": 1e400})", false, std::nullopt},
      // Numbers must still be well formed.
      {R"({"other": 01, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": 1., "webUrl": "x"})", false, std::nullopt},
      {R"({"other": .5, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": 1e, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": +1, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": -, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": 1e5e5, "webUrl": "x"})", false, std::nullopt},
      {R"({"other": 1 2, "webUrl": "x"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = settings::parse_settings(c.content);
    // web_url is compared only on success; for failing cases that field is never read.
    EXPECT_EQ(parsed.has_value(), c.ok) << c.content;
    if (parsed) {
      EXPECT_EQ(parsed->web_url, c.web_url) << c.content;
    }
  }
}

// Each step adds a higher-priority source on top of the last: built-in default, then the
// environment variable, then the settings file.
TEST_F(SettingsTest, ResolvesInSourceOrder) {
  // Nothing set: the built-in default.
  auto build = settings::resolve(dir_);
  ASSERT_TRUE(build.url);
  EXPECT_EQ(build.url->href(), kBuild);
  EXPECT_EQ(build.source, "build");
  EXPECT_EQ(build.url->scheme(), "https");
  EXPECT_EQ(build.url->pathname(), "/platform/");

  // The environment value has no path, so the stored form gains a trailing slash.
  setenv("LUMARELLE_WEB_URL", "http://localhost:8080", 1);
  auto env = settings::resolve(dir_);
  EXPECT_EQ(env.url->href(), "http://localhost:8080/");
  EXPECT_EQ(env.source, "env");

  write_settings(R"({"webUrl": "  HTTPS://App.Example.COM  "})");
  auto file = settings::resolve(dir_);
  EXPECT_EQ(file.url->href(), "https://app.example.com/");
  EXPECT_EQ(file.source, "settings");
}

// Every file here is unreadable, unparsable or holds no usable http(s) address, so resolve must
// ignore it and use the environment value.
TEST_F(SettingsTest, UnusableValuesFallThrough) {
  const char* unusable_files[] = {
      R"({"webUrl": "ftp://files.example/"})",
      R"({"webUrl": "no url at all"})",
      R"({"webUrl": ""})",
      R"({"webUrl": " \t\n"})",
      R"({"webUrl": null})",
      R"({"other": "https://a.example/"})",
      R"({"webUrl": "https://a.example/", "webUrl": "https://b.example/"})",
      "not json",
      "\xEF\xBB\xBF{\"webUrl\": \"https://a.example/\"}",
  };
  setenv("LUMARELLE_WEB_URL", "https://env.example/app", 1);
  for (const char* content : unusable_files) {
    write_settings(content);
    auto r = settings::resolve(dir_);
    EXPECT_EQ(r.source, "env") << content;
    EXPECT_EQ(r.url->href(), "https://env.example/app") << content;
  }
  // The settings file from the last loop pass is still present and still unusable, so an unusable
  // environment value leaves only the build default.
  for (const char* env : {"", "   ", "mailto:x@y", "nonsense", "\xFF\xFE"}) {
    setenv("LUMARELLE_WEB_URL", env, 1);
    auto r = settings::resolve(dir_);
    EXPECT_EQ(r.source, "build") << env;
    EXPECT_EQ(r.url->href(), kBuild);
  }
}

TEST_F(SettingsTest, UnreadableSettingsFileIsPassedOver) {
  // Permission bits do not stop root from reading, so a directory at the file's path stands in as
  // a file that cannot be read.
  if (geteuid() == 0) {
    // root reads any file; use a directory in place of the file instead.
    fs::create_directories(*dir_ / "settings.json");
  } else {
    write_settings(R"({"webUrl": "https://a.example/"})");
    // Mode 0 removes every permission, so opening the file for reading fails for a non-root user.
    chmod((*dir_ / "settings.json").c_str(), 0);
  }
  EXPECT_EQ(settings::resolve(dir_).source, "build");
}

// Saving creates the missing directory, stores the normalised href as two-space indented JSON with
// no trailing newline, and resolve then reports the file as the source.
TEST_F(SettingsTest, SaveWritesTheExactNormalisedForm) {
  ASSERT_FALSE(fs::exists(*dir_));
  auto saved = settings::save_web_url(dir_, "  HTTPS://App.Example.COM  ");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->href(), "https://app.example.com/");
  EXPECT_EQ(read_settings(), "{\n  \"webUrl\": \"https://app.example.com/\"\n}");
  auto r = settings::resolve(dir_);
  EXPECT_EQ(r.source, "settings");
  EXPECT_EQ(r.url->href(), "https://app.example.com/");
}

// The file is rewritten with only webUrl, dropping other keys; the space in the path is
// percent-encoded and the non-default port 81 is kept.
TEST_F(SettingsTest, SaveReplacesOtherKeys) {
  write_settings(R"({"theme": "dark", "webUrl": "https://old.example/", "x": [1]})");
  ASSERT_TRUE(settings::save_web_url(dir_, "http://new.example:81/a b"));
  EXPECT_EQ(read_settings(), "{\n  \"webUrl\": \"http://new.example:81/a%20b\"\n}");
}

// A refused address leaves the existing file byte for byte as it was.
TEST_F(SettingsTest, SaveRefusalsWriteNothing) {
  write_settings(R"({"webUrl": "https://old.example/"})");
  auto bad = settings::save_web_url(dir_, "ftp://x.example/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "use an http:// or https:// address");
  auto not_url = settings::save_web_url(dir_, "app.example");
  ASSERT_FALSE(not_url);
  EXPECT_EQ(not_url.error(), "not a URL: relative URL without a base");
  EXPECT_EQ(read_settings(), R"({"webUrl": "https://old.example/"})");

  // The address is checked before the directory, so a valid address with no directory reports the
  // directory and an invalid one reports the address.
  auto no_dir = settings::save_web_url(std::nullopt, "https://a.example/");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "no config directory");
  // Invalid address first, even without a config directory.
  EXPECT_EQ(settings::save_web_url(std::nullopt, "ftp://a").error(),
            "use an http:// or https:// address");
}

// A regular file sits where a directory must be created, so creating the directories fails; only
// that some error text comes back is checked.
TEST_F(SettingsTest, SaveReportsFileSystemErrors) {
  fs::create_directories(root_);
  std::ofstream(root_ / "blocker") << "a file where a directory should be";
  auto r = settings::save_web_url(root_ / "blocker" / "sub", "https://a.example/");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// The view carries the normalised address, the source and the settings file path; to_json emits
// the keys in the order webUrl, source, settingsFile.
TEST_F(SettingsTest, ViewAndItsJsonForm) {
  setenv("LUMARELLE_WEB_URL", "https://env.example", 1);
  SettingsView v = settings::view(dir_);
  EXPECT_EQ(v.web_url, "https://env.example/");
  EXPECT_EQ(v.source, "env");
  EXPECT_EQ(v.settings_file, (*dir_ / "settings.json").string());
  EXPECT_EQ(settings::to_json(v).dump(),
            R"({"webUrl":"https://env.example/","source":"env","settingsFile":")" +
                (*dir_ / "settings.json").string() + R"("})");

  // Without a directory there is no settings file path, but the environment value is still used.
  SettingsView none = settings::view(std::nullopt);
  EXPECT_EQ(none.settings_file, "");
  EXPECT_EQ(none.source, "env");
  // Built directly as web_url, source, settings_file; an empty web_url serialises as JSON null.
  SettingsView empty{std::nullopt, "none", ""};
  EXPECT_EQ(settings::to_json(empty).dump(),
            R"({"webUrl":null,"source":"none","settingsFile":""})");
}

TEST(SettingsView, PathInItsDisplayForm) {
  // Bytes that are not UTF-8 show as U+FFFD, one for each maximal ill-formed subpart.
  struct Case {
    const char* dir;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/b\xC3\xA9"
       "a/.config/x",
       "/home/b\xC3\xA9"
       "a/.config/x"},
      {"/a\xFF/b", "/a\xEF\xBF\xBD/b"},
      {"/a\xE2\x82x", "/a\xEF\xBF\xBDx"},
      {"/a\xF0\x9F\x98x", "/a\xEF\xBF\xBDx"},
      {"/a\xED\xA0\x80x", "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"/a\xC0\xAFx", "/a\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"/a\xF4\x90\x80\x80", "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/a\xE0\x80", "/a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SettingsView v = settings::view(fs::path(c.dir));
    // nlohmann::json::dump throws on invalid UTF-8 by default, so the shown path must already be
    // valid UTF-8 for to_json to be usable.
    EXPECT_EQ(v.settings_file, std::string(c.shown) + "/settings.json") << c.dir;
    EXPECT_NO_THROW(settings::to_json(v).dump()) << c.dir;
  }
}

TEST_F(SettingsTest, WebUrlIsTheResolvedAddress) {
  // The one-element array form is accepted, and web_url returns the normalised address that
  // resolve chose.
  write_settings(R"(["https://pos.example"])");
  EXPECT_EQ(settings::web_url(dir_)->href(), "https://pos.example/");
}

}  // namespace
}  // namespace lumarelle
