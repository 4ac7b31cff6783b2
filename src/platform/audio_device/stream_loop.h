// StreamLoop: the one pa_mainloop thread ("lumarelle-audio") that runs every stream of the
// process, each on a connection (context) of its own, with the lock discipline of
// pa_threaded_mainloop: libpulse's callbacks run on that thread with the loop lock held, and
// any other thread takes the lock to call into libpulse, and wait()s on it for a callback's
// signal().
//
// Wake-ups: the server sends every block its device renders as a message of its own, every
// few milliseconds behind a low-latency player, whatever fragment size a recording asks for.
// A loop that polls whenever a message waits wakes hundreds of times a second. While a playing
// stream takes part in rounds, the loop instead handles everything that has arrived, runs the
// idle hooks (each stream hands the audio it gathered to its data callback as one block), and
// then lets the next messages gather in the sockets for kRound before it looks again: one
// wake-up per round for every stream (the server keeps the audio in its shared memory
// meanwhile).
//
// The poll function releases the loop lock while it waits, as pa_threaded_mainloop's own does,
// and that is safe for the same reason: libpulse builds the poll array in the loop's prepare
// step on this thread (pa_mainloop_prepare rebuilds it whenever an I/O event was added or
// freed), so what another thread does meanwhile under the lock (a connection made or let go)
// only marks the array for rebuilding and wakes the poll through the loop's wake-up pipe; an
// entry freed meanwhile is marked dead and skipped at dispatch, and the array itself is only
// rebuilt or freed on this thread. The idle hooks run inside the poll with the lock held: to
// libpulse that is the same as another thread holding it.
#pragma once

#include <pulse/mainloop.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lumarelle::audio_device::pulse {

class StreamLoop {
 public:
  // How long a round lets messages gather before the loop handles them: what the capture's
  // own wake-ups cost, set against how late a block may reach its owner.
  static constexpr std::chrono::milliseconds kRound{10};

  StreamLoop();
  StreamLoop(const StreamLoop&) = delete;
  StreamLoop& operator=(const StreamLoop&) = delete;
  ~StreamLoop();

  // The loop the process's streams share, started with its first stream and ended with its
  // last; nullptr when it cannot be made. Any thread.
  static std::shared_ptr<StreamLoop> shared();

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }

  // With the lock held: adds a hook that runs, lock held, at the end of every round; answers
  // the key that removes it.
  uint64_t add_idle_hook(std::function<void()> hook);
  void remove_idle_hook(uint64_t key);

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // With the lock held: waits for a signal(), releasing the lock meanwhile.
  void wait();
  // The same with a deadline; false once it has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void signal() { signalled_.notify_all(); }

  // With the lock held: whether the loop gathers messages in rounds, and a playing stream
  // joining or leaving the rounds (the loop gathers while any stream takes part).
  bool throttled() const { return rounds_ > 0; }
  void join_rounds() { ++rounds_; }
  void leave_rounds();

 private:
  bool start();
  void stop();  // ends the thread; called without the lock
  void run();
  static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* self);

  pa_mainloop* loop_;
  std::thread thread_;
  // The loop lock: guards the loop, the contexts and streams on it, and the fields below.
  std::mutex mu_;
  std::condition_variable signalled_;  // signal() to wait()
  std::condition_variable gather_;     // ends a gathering wait early
  std::vector<std::pair<uint64_t, std::function<void()>>> idle_hooks_;
  uint64_t last_hook_ = 0;
  int rounds_ = 0;  // playing streams that take part in rounds
  bool quit_ = false;
};

}  // namespace lumarelle::audio_device::pulse
