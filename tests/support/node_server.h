// A Node.js test server run as a child process for the length of a test.
//
// The script must listen on 127.0.0.1 with port 0 and print one line "listening <port>" on its
// standard output once it accepts connections. The child is killed (SIGKILL) when the
// NodeServer is destroyed or stop() is called. After that line the script should write its
// logs to standard error only: its standard output is no longer read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumarelle::testing {

class NodeServer {
 public:
  // Starts `node <script> <args...>` with the working directory tests/servers (so that its
  // node_modules are found) and waits up to 20 s for the "listening" line. A script name
  // without a slash is taken from tests/servers. Fails the test (ADD_FAILURE) and leaves
  // port() 0 when the server does not come up.
  explicit NodeServer(const std::string& script, std::vector<std::string> args = {});
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  bool running() const { return pid_ > 0; }
  // Kills the child and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // read end of the child's stdout, kept open so it never sees EPIPE
  uint16_t port_ = 0;
};

// Directory of the test servers: <source>/tests/servers.
std::string servers_dir();

}  // namespace lumarelle::testing
