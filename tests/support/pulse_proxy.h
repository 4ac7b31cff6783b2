// A test peer between this process's sound clients and the sound server (PulseAudio, or
// PipeWire's PulseAudio service) that can hold back the server's answers to chosen requests,
// and hang up, as a slow device or a server that goes away would.
//
// While it lives, PULSE_SERVER points this process's new connections at it (a unix socket of
// its own) and PULSE_CLIENTCONFIG turns shared memory off for them: the proxy forwards bytes,
// not the file descriptors that shared memory would pass. It forwards everything unchanged,
// reading the protocol's frames only to pair each request with its reply. Make it before any
// other thread of the process connects to the server (the environment is not safe to change
// while another thread reads it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.h"

namespace lumarelle::testing {

// Requests of the native protocol whose replies a test may hold.
enum class PulseCommand : uint32_t {
  kCreateRecordStream = 5,
  kAuth = 8,
  kGetServerInfo = 20,
  kGetSourceInfo = 23,
};

class PulseProxy {
 public:
  // Takes the place of the server PULSE_SERVER names now ("unix:<path>").
  PulseProxy();
  ~PulseProxy();
  PulseProxy(const PulseProxy&) = delete;
  PulseProxy& operator=(const PulseProxy&) = delete;

  // False when it could not listen or PULSE_SERVER names no unix socket.
  bool running() const { return listener_ >= 0; }

  // From now on the server's reply to every request of `command` is held back (other traffic
  // still passes) until release().
  void hold_replies_to(PulseCommand command);
  // How many replies have been held so far, in all.
  size_t held();
  // Waits until `count` replies have been held (at most `limit`); whether they were.
  bool wait_held(size_t count, std::chrono::milliseconds limit);
  // Hands every held reply on, in the order they came, and holds nothing more. Returns once
  // they are written to their clients.
  void release();
  // Ends every connection, as a server that goes away does; what is held is lost. Returns once
  // they are closed. Connections made later are served again.
  void hang_up();

 private:
  struct Link;

  void run();
  void accept_client();
  // Forwards whole frames from one side of `link` to the other; false once that side closed.
  bool pump(Link& link, bool from_client);
  // Has the proxy's thread carry out `request` (kRelease, kHangUp) and waits for it.
  void on_thread(int request);

  std::filesystem::path dir_;
  std::string upstream_;  // the server's socket path
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // the test's thread wakes the proxy's poll
  // Declared in this order, so that PULSE_SERVER is put back first: a connection made between
  // the two goes straight to the server, never to us with shared memory.
  std::optional<EnvGuard> config_env_;
  std::optional<EnvGuard> server_env_;

  std::vector<std::unique_ptr<Link>> links_;  // the proxy's thread only

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<uint32_t> holding_;  // guarded by mu_: commands whose replies are held
  size_t held_ = 0;             // guarded by mu_: replies held so far, in all
  int request_ = 0;             // guarded by mu_: 0 none, else kRelease or kHangUp
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace lumarelle::testing
