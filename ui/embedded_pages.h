// The pages compiled into the program from ui/, Brotli-compressed (quality 11, 22-bit window).
#pragma once

#include <span>

#include "config/embedded_file.h"

namespace lumarelle::ui {

// One entry per page, keyed by its path ("/index.html").
std::span<const EmbeddedFile> embedded_pages();

}  // namespace lumarelle::ui
