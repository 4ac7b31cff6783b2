// The program's diagnostic line on the standard error stream.
#pragma once

#include <string_view>

namespace lumarelle::shell {

inline constexpr std::string_view kLogPrefix = "[lumarelle-desktop] ";

// Writes "[lumarelle-desktop] <message>\n" in one write. When no standard error stream is
// attached (closed, or a pipe nobody reads any more) the line is dropped without a failure.
// Any thread.
void log(std::string_view message);

}  // namespace lumarelle::shell
