/*
 * Finds the per-user data and config directories. An absolute XDG variable is used as given;
 * otherwise a fixed subdirectory of the home directory is used, and the application identifier is
 * appended either way. Example: with XDG_CONFIG_HOME unset and HOME=/home/me,
 * app_config_dir("app.id") is /home/me/.config/app.id.
 */
#include "platform/shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace lumarelle::app_shell {

namespace {

// A relative or empty HOME is passed over for the password database entry; the result is nullopt
// when neither is absolute.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  return std::nullopt;
}

Result<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return Err("unknown path");
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier;
}

Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
  auto base = base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / identifier;
}

}  // namespace lumarelle::app_shell
