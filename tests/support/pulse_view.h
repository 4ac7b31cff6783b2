// The test's own view of the sound server: a connection driven synchronously on the calling
// thread, and what the server says of its recordings.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumarelle::testing {

// A connection of the caller's own to the server, made and used on one thread, each step
// waited for; everything it does must be done 10 s after it was made.
class ServerSession {
 public:
  // `server` as in PULSE_SERVER; empty: the one PULSE_SERVER names.
  explicit ServerSession(const std::string& server = "");
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Whether the connection is up.
  bool ready() const;
  pa_context* context() const { return context_; }
  // Runs the loop until `op` has finished and lets go of it; whether it completed (false for
  // an operation that could not be made, or once the time is up).
  bool wait(pa_operation* op);

 private:
  bool iterate();

  const std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_;
  pa_context* context_;
};

// One recording (a source-output) on the server.
struct ServerRecording {
  uint32_t index = 0;
  uint32_t client = 0;      // the index of the connection it belongs to
  std::string client_name;  // what that connection calls itself
  std::string source;       // the name of the source it records
};

// Every recording the server has now; nullopt when the server could not be asked.
std::optional<std::vector<ServerRecording>> server_recordings(const std::string& server = "");

}  // namespace lumarelle::testing
