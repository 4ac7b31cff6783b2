/*
 * Runs the process's shared pa_mainloop on its own thread: shared() hands out one StreamLoop
 * through a weak registry, run() iterates the loop with mu_ held throughout, and the installed
 * poll function is the only place the lock is dropped. Other threads call into libpulse between
 * lock() and unlock(), and wait() or wait_until() on signalled_ for a callback's signal(). While
 * rounds_ is above zero, a poll that finds nothing ready runs the idle hooks and waits out a round
 * on gather_ before it blocks in the real poll.
 */
#include "platform/audio_device/stream_loop.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace lumarelle::audio_device::pulse {

StreamLoop::StreamLoop() : loop_(pa_mainloop_new()) {
  // Every blocking step of pa_mainloop_iterate now goes through StreamLoop::poll, with this object
  // as its user data.
  if (loop_ != nullptr) pa_mainloop_set_poll_func(loop_, &StreamLoop::poll, this);
}

StreamLoop::~StreamLoop() {
  // The thread must be joined before the loop it iterates is freed.
  stop();
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

std::shared_ptr<StreamLoop> StreamLoop::shared() {
  static std::mutex registry_mu;
  static std::weak_ptr<StreamLoop> registry;  // guarded by registry_mu
  std::lock_guard lock(registry_mu);
  // The registry holds the loop weakly, so it ends with its last user and the next call makes a
  // fresh one.
  if (std::shared_ptr<StreamLoop> loop = registry.lock()) return loop;
  auto loop = std::make_shared<StreamLoop>();
  // On failure the registry keeps its old, expired value, so a later call tries again.
  if (loop->loop_ == nullptr || !loop->start()) return nullptr;
  registry = loop;
  return loop;
}

uint64_t StreamLoop::add_idle_hook(std::function<void()> hook) {
  idle_hooks_.emplace_back(++last_hook_, std::move(hook));
  return last_hook_;
}

void StreamLoop::remove_idle_hook(uint64_t key) {
  std::erase_if(idle_hooks_, [key](const auto& hook) { return hook.first == key; });
}

void StreamLoop::wait() {
  // The caller already holds mu_ through lock(); release() keeps it held on return instead of
  // unlocking at the end of scope.
  std::unique_lock lock(mu_, std::adopt_lock);
  signalled_.wait(lock);
  lock.release();
}

bool StreamLoop::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_, std::adopt_lock);
  bool woken = signalled_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  lock.release();
  return woken;
}

void StreamLoop::leave_rounds() {
  // Waking gather_ when the last stream leaves ends a round's wait early, so the loop goes back to
  // polling on every message.
  if (--rounds_ == 0) gather_.notify_all();
}

bool StreamLoop::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StreamLoop::stop() {
  // Not joinable when the thread could not be started.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  gather_.notify_all();
  // gather_ ends a round's wait and the wake-up ends a blocking poll, so the thread sees quit_ in
  // either state.
  pa_mainloop_wakeup(loop_);
  thread_.join();
}

void StreamLoop::run() {
  pthread_setname_np(pthread_self(), "lumarelle-audio");
  std::lock_guard lock(mu_);
  while (!quit_) {
    // A single iteration may block; a failure ends the thread as quit_ does.
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
  }
}

// Entered and left with the lock held; releases it while it waits. A poll that finds nothing
// ready while streams take part in rounds runs the idle hooks, then waits out the round before
// it blocks.
int StreamLoop::poll(pollfd* fds, unsigned long count, int timeout_ms, void* self_ptr) {
  auto* self = static_cast<StreamLoop*>(self_ptr);
  self->mu_.unlock();
  // The first poll only checks, without waiting, for what is already ready.
  int ready = ::poll(fds, count, 0);
  // A zero timeout means libpulse asked not to block, so the first result is returned as it is.
  if (ready == 0 && timeout_ms != 0) {
    auto now = std::chrono::steady_clock::now();
    auto deadline = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                   : now + std::chrono::milliseconds(timeout_ms);
    {
      std::unique_lock lock(self->mu_);
      if (self->rounds_ > 0 && !self->quit_) {
        for (const auto& hook : self->idle_hooks_)
          hook.second();
        // Waits at most kRound or the loop's own deadline, whichever comes first; with a 50 ms
        // timeout it waits 10 ms, then polls for the remaining 40 ms or so.
        self->gather_.wait_until(lock, std::min(deadline, now + kRound),
                                 [self] { return self->rounds_ == 0 || self->quit_; });
      }
    }
    int left = -1;
    if (timeout_ms >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A deadline already passed gives 0, a poll that does not block; -1 stays for no timeout.
      left = static_cast<int>(std::max<int64_t>(0, rest.count()));
    }
    ready = ::poll(fds, count, left);
  }
  // libpulse expects the lock held again when poll returns, as it was on entry.
  self->mu_.lock();
  return ready;
}

}  // namespace lumarelle::audio_device::pulse
