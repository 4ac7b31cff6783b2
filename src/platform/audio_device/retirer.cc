#include "platform/audio_device/retirer.h"

#include <utility>

namespace lumarelle::audio_device::pulse {
namespace {

// From here on no callback of the stream reaches its former owner.
void silence(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_set_started_callback(stream, nullptr, nullptr);
  pa_stream_set_event_callback(stream, nullptr, nullptr);
  pa_stream_set_buffer_attr_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
}

}  // namespace

Retirer::Retirer(pa_mainloop_api* api) : api_(api) {
  deferred_ = api_->defer_new(api_, &Retirer::on_deferred, this);
  api_->defer_enable(deferred_, 0);
}

Retirer::~Retirer() {
  clean_up();
  for (pa_stream* stream : std::exchange(streams_, {})) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
  }
  api_->defer_free(deferred_);
}

void Retirer::retire(pa_stream* stream) {
  if (stream == nullptr) return;
  silence(stream);
  // Its state changes come here now: the server's answer to a stream still being set up is
  // what lets it be ended.
  pa_stream_set_state_callback(stream, &Retirer::on_stream_state, this);
  streams_.push_back(stream);
  schedule();
}

void Retirer::retire(pa_context* context) {
  if (context == nullptr) return;
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_set_state_callback(context, nullptr, nullptr);
  contexts_.push_back(context);
  schedule();
}

void Retirer::retire(std::unique_ptr<DefaultLookup> lookup) {
  if (lookup == nullptr) return;
  lookup->cancel();
  lookups_.push_back(std::move(lookup));
  schedule();
}

// Streams before the connections they are on (a stream is disconnected over its connection),
// and once more after: ending a connection ends the streams on it that still waited.
void Retirer::clean_up() {
  end_streams();
  lookups_.clear();  // each ends its own connection
  for (pa_context* context : std::exchange(contexts_, {})) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  end_streams();
}

void Retirer::end_streams() {
  std::erase_if(streams_, [](pa_stream* stream) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Not answered yet: libpulse cannot disconnect it. Its answer calls on_stream_state.
    if (state == PA_STREAM_CREATING) return false;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    // A ready stream is ended on the server; its connection frees it once the server confirms.
    // One that failed, ended or never connected has nothing left there.
    if (state == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return true;
  });
}

void Retirer::schedule() {
  api_->defer_enable(deferred_, 1);
}

void Retirer::on_deferred(pa_mainloop_api* api, pa_defer_event* event, void* self) {
  api->defer_enable(event, 0);
  static_cast<Retirer*>(self)->clean_up();
}

void Retirer::on_stream_state(pa_stream*, void* self) {
  static_cast<Retirer*>(self)->schedule();
}

}  // namespace lumarelle::audio_device::pulse
