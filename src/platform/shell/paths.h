// The per-user application data and configuration directories, named after the application
// identifier. On Linux these follow the XDG base directories: $XDG_DATA_HOME (else
// ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config), each taken only when absolute.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace lumarelle::app_shell {

Result<std::filesystem::path> app_data_dir(std::string_view identifier);
Result<std::filesystem::path> app_config_dir(std::string_view identifier);

}  // namespace lumarelle::app_shell
