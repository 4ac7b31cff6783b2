#include "shell/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumarelle::shell {

void log(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix).append(message).push_back('\n');
  // One write() per line keeps lines from several threads whole; errors (no stream, EPIPE
  // with SIGPIPE ignored by the program) drop the line.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lumarelle::shell
