// A file compiled into the program by the build tool config/tools/embed_files.cc.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lumarelle {

struct EmbeddedFile {
  std::string_view path;                // key, e.g. "/index.html"
  std::span<const unsigned char> data;  // stored form
  std::size_t size;                     // size as served (decompressed)
  bool brotli;                          // whether `data` is Brotli-compressed
};

}  // namespace lumarelle
