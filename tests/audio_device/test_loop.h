// A libpulse main loop driven on the test's own thread, so that a test decides exactly when
// the server's answers are taken in: nothing arrives between two calls that do not run it.
#pragma once

#include <pulse/mainloop.h>

#include <chrono>
#include <functional>

namespace lumarelle::testing {

class TestLoop {
 public:
  TestLoop() : loop_(pa_mainloop_new()) {}
  ~TestLoop() { pa_mainloop_free(loop_); }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }

  // Runs the loop until `done` holds (checked between rounds of at most 10 ms); whether it
  // did within `limit`.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (pa_mainloop_prepare(loop_, 10000) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  // Runs the loop until it has nothing left to do now: everything already in its sockets has
  // been taken in and every deferred event has run.
  void run_until_quiet() {
    while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
  }

 private:
  pa_mainloop* loop_;
};

}  // namespace lumarelle::testing
