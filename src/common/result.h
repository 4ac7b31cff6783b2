// A value or a human-readable error text: the error type that crosses module boundaries.
#pragma once

#include <expected>
#include <string>

namespace lumarelle {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return Err("no data chunk");`
inline std::unexpected<std::string> Err(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace lumarelle
