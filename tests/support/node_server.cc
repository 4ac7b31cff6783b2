/*
 * Runs a Node.js script as a child process and learns the port it listens on from its standard
 * output. The constructor forks, sends the child's stdout into a pipe and reads that pipe line by
 * line until a "listening <port>" line appears or 20 s pass; the read end then stays in
 * stdout_fd_. stop() is shared by the destructor and the failure path: it kills and reaps the
 * child and closes the pipe, and it resets both handles so a second call does nothing.
 */
#include "support/node_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace lumarelle::testing {

std::string servers_dir() { return std::string(LUMARELLE_SOURCE_DIR) + "/tests/servers"; }

NodeServer::NodeServer(const std::string& script, std::vector<std::string> args) {
  // A bare name such as "tus_scripted.mjs" becomes servers_dir() + "/tus_scripted.mjs"; a path
  // with any slash is passed on as given, and a relative one then resolves against tests/servers
  // because the child changes into that directory before exec.
  std::string path = script.find('/') == std::string::npos ? servers_dir() + "/" + script : script;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argv_s = {"node", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with the test process, also when that process crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Exit code 127 on a failed chdir or exec closes the child's write end, so the parent's read
    // sees end of file and stops waiting.
    if (chdir(servers_dir().c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  // The parent drops its copy of the write end before checking fork's result, so both ends are
  // closed on a failed fork and a dead child yields end of file instead of a read that blocks.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  // Read lines until "listening <port>" or 20 s pass.
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms poll timeout re-checks the deadline about ten times a second while the child is
    // silent; a timeout or poll error just loops.
    if (poll(&p, 1, 100) <= 0) continue;
    char tmp[256];
    ssize_t n = read(out[0], tmp, sizeof tmp);
    // End of file (child gone) or a read error ends the wait at once with port_ still 0.
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t nl;
    // One read may end mid-line or hold several lines: only whole lines are parsed, and the
    // unfinished tail waits in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      unsigned p_num = 0;
      if (std::sscanf(line.c_str(), "listening %u", &p_num) == 1) port_ = static_cast<uint16_t>(p_num);
    }
  }
  // Stored on failure as well, so the stop() below closes it.
  stdout_fd_ = out[0];
  if (port_ == 0) {
    ADD_FAILURE() << "test server " << path << " did not start";
    stop();
  }
}

NodeServer::~NodeServer() { stop(); }

std::string NodeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void NodeServer::stop() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid returns and reaps the child,
    // leaving no zombie.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

}  // namespace lumarelle::testing
