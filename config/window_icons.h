// The default window icon images (PNG, 32 and 128 pixels square), compiled in from icons/.
#pragma once

#include <span>

#include "config/embedded_file.h"

namespace lumarelle::config {

// Keys "32" and "128"; raw PNG data.
std::span<const EmbeddedFile> window_icons();

}  // namespace lumarelle::config
