// LoopTimer: one timer on the stream loop, for one purpose. Arming it again moves it; it fires
// once per arming, on the loop's thread with the loop lock held. Made, armed, cancelled and
// destroyed with the loop lock held.
#pragma once

#include <pulse/mainloop-api.h>

#include <chrono>
#include <functional>

namespace lumarelle::audio_device::pulse {

class LoopTimer {
 public:
  LoopTimer(pa_mainloop_api* api, std::function<void()> fire);
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  ~LoopTimer();

  // Fires `in` from now (replacing an earlier arming).
  void arm(std::chrono::milliseconds in);
  void cancel();

 private:
  static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  pa_mainloop_api* api_;
  std::function<void()> fire_;
  pa_time_event* event_ = nullptr;  // made at the first arming, kept (disabled) in between
};

}  // namespace lumarelle::audio_device::pulse
