// The web-app address: where it comes from, checking one typed by the user, storing it in the
// settings file, and the view the server settings page shows.
//
// Nothing is kept in memory: every call reads the settings file and the environment again, so
// a saved address takes effect at the next resolution. Runs on the main thread; takes no lock.
// `config_dir` is the per-user application configuration directory that the application shell
// names, or none when it cannot name one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/url/url.h"

namespace lumarelle {

using ConfigDir = std::optional<std::filesystem::path>;

// The record of the settings file: {"webUrl": string or null}.
struct Settings {
  std::optional<std::string> web_url;
};

struct ResolvedWebUrl {
  std::optional<url::Url> url;
  std::string source;  // "settings", "env", "build", "dev-default" or "none"
};

// The answer of "settings_get".
struct SettingsView {
  std::optional<std::string> web_url;  // "webUrl"
  std::string source;                  // "source"
  std::string settings_file;           // "settingsFile": the path shown as UTF-8, "" without one
};

}  // namespace lumarelle

namespace lumarelle::settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kEnvVar = "LUMARELLE_WEB_URL";
// The built-in default: the maker's web-app host, path "/platform/".
inline constexpr std::string_view kBuildDefault = "https://lumarelle.brenlo.io/platform/";
// The development default holds no address in this build.
inline constexpr std::optional<std::string_view> kDevDefault = std::nullopt;

// `config_dir` joined with "settings.json"; none without a config directory.
std::optional<std::filesystem::path> path(const ConfigDir& config_dir);

// The first usable address of: the settings file, LUMARELLE_WEB_URL, the built-in default,
// the development default; else no address with the source "none". Never fails.
ResolvedWebUrl resolve(const ConfigDir& config_dir);

// Trims Unicode white space and checks for an absolute http(s) URL with a host.
Result<url::Url> parse_web_url(std::string_view text);

// Checks `text` and writes it, normalised, to the settings file (creating its directory).
Result<url::Url> save_web_url(const ConfigDir& config_dir, std::string_view text);

SettingsView view(const ConfigDir& config_dir);

std::optional<url::Url> web_url(const ConfigDir& config_dir);

// Reads a settings file's content: the "webUrl" value, none for no address, or an error when
// the file gives no address because it is malformed.
Result<Settings> parse_settings(std::string_view content);

// The exact file content written for `url`.
std::string file_content(const url::Url& url);

// The view as one compact JSON object, keys "webUrl", "source", "settingsFile" in this order.
nlohmann::ordered_json to_json(const SettingsView& view);

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace lumarelle::settings
