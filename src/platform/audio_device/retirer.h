// Retirer: lets go of the libpulse objects a stream no longer wants (a recording, a question
// for the default device, a connection), each the way its state needs, and never inside that
// object's own callbacks.
//
// Letting go of a recording takes the server's part into account: libpulse refuses to
// disconnect a stream whose creation the server has not answered yet, and dropping our
// reference then leaves it to its connection, which keeps it (and the server keeps recording
// for it) until the connection ends. So a stream still being set up is kept, silenced, until
// the server answers: disconnected once it became ready, freed once it failed. A stream that
// is ready is disconnected; one that failed or never connected is freed. A connection is
// disconnected, which ends every stream still on it, then freed. A question is cancelled at
// once (it answers nothing from then on) and ended with its own connection.
//
// The object is silenced at once: from `retire` on, none of its callbacks reaches the former
// owner. The rest happens at the next deferred event on the loop (or at `clean_up`), so an
// object may be retired from inside its own callbacks.
//
// Made, used and destroyed with the loop lock held (on the stream loop's thread, or on a
// thread that holds the lock). Destroying it lets go of everything at once; the connections
// retired with it end their streams that still wait. A stream still waiting whose connection
// was not retired is only freed then: its connection ends it when that ends.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/audio_device/pulse_probe.h"

namespace lumarelle::audio_device::pulse {

class Retirer {
 public:
  explicit Retirer(pa_mainloop_api* api);
  Retirer(const Retirer&) = delete;
  Retirer& operator=(const Retirer&) = delete;
  ~Retirer();

  // Each takes over the caller's reference (or the object).
  void retire(pa_stream* stream);
  void retire(pa_context* context);
  void retire(std::unique_ptr<DefaultLookup> lookup);

  // Lets go now of everything that can be let go: what waits for the server stays.
  void clean_up();

  // How many retired objects are not let go yet: those that wait for the server's answer,
  // and those retired since the last clean-up.
  size_t held() const { return streams_.size() + contexts_.size() + lookups_.size(); }

 private:
  void schedule();
  // One pass over the retired streams: ends each one that can be ended now.
  void end_streams();

  static void on_deferred(pa_mainloop_api* api, pa_defer_event* event, void* self);
  static void on_stream_state(pa_stream* stream, void* self);

  pa_mainloop_api* const api_;
  pa_defer_event* deferred_ = nullptr;  // runs clean_up on the loop, outside any callback
  // Retired, not yet let go. Guarded by the loop lock, as the whole object is.
  std::vector<pa_stream*> streams_;
  std::vector<pa_context*> contexts_;
  std::vector<std::unique_ptr<DefaultLookup>> lookups_;
};

}  // namespace lumarelle::audio_device::pulse
