/*
 * Wraps one libpulse time event: it is made on the first arm and afterwards only restarted, so
 * arming again moves the deadline rather than adding a second timer, and the destructor frees it.
 */
#include "platform/audio_device/loop_timer.h"

#include <pulse/timeval.h>

#include <utility>

namespace lumarelle::audio_device::pulse {

LoopTimer::LoopTimer(pa_mainloop_api* api, std::function<void()> fire)
    : api_(api), fire_(std::move(fire)) {}

LoopTimer::~LoopTimer() {
  if (event_ != nullptr) api_->time_free(event_);
}

void LoopTimer::arm(std::chrono::milliseconds in) {
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when),
                 static_cast<pa_usec_t>(std::chrono::microseconds(in).count()));
  if (event_ == nullptr) {
    event_ = api_->time_new(api_, &when, &LoopTimer::on_time, this);
  } else {
    api_->time_restart(event_, &when);
  }
}

void LoopTimer::cancel() {
  // Restarting with no time disables the event without freeing it, so a later arm reuses it.
  if (event_ != nullptr) api_->time_restart(event_, nullptr);
}

// The main loop disables a time event before it calls it back.
void LoopTimer::on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self_ptr) {
  static_cast<LoopTimer*>(self_ptr)->fire_();
}

}  // namespace lumarelle::audio_device::pulse
