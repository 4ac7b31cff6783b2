// The per-meeting drain tasks and the stop's wait for a final pass.
#include <algorithm>
#include <utility>

#include "engine/engine.h"

namespace lumarelle {

namespace {

// The events of one wait, built outside the coroutine frame (g++ 12 miscompiles a braced list
// inside a co_await expression).
template <class... E>
std::vector<runtime::Event> events(E&&... e) {
  std::vector<runtime::Event> v;
  (v.emplace_back(std::forward<E>(e)), ...);
  return v;
}

}  // namespace

void Engine::ensure_drain(const std::string& meeting_id) {
  auto activity = activity_.lock();
  if (activity->drains.contains(meeting_id)) return;
  Drain drain{std::make_shared<runtime::WakeOne>(), std::make_shared<std::atomic<uint64_t>>(0),
              std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<runtime::WakeAll>()};
  activity->drains.emplace(meeting_id, drain);
  rt_->spawn(Engine::drain(shared_from_this(), meeting_id, std::move(drain)));
}

void Engine::resume_pending() {
  for (const std::string& id : queue_.meetings())
    ensure_drain(id);
  publish_status();
}

asio::awaitable<void> Engine::drain(std::shared_ptr<Engine> self, std::string meeting_id,
                                    Drain drain) {
  // A poisoned lock ends the task by its exception (the run time logs it); the map entry then
  // stays, so the meeting gets no second drain this run.
  const EngineConfig& config = self->config_;
  std::chrono::milliseconds delay = config.retry_initial;
  while (true) {
    drain.started->fetch_add(1);
    PassOutcome outcome = co_await self->drain_pass(meeting_id);
    if (outcome == PassOutcome::Again) outcome = co_await self->drain_pass(meeting_id);
    drain.finished->fetch_add(1);
    drain.pass_done->notify_waiters();
    self->publish_status();

    if (outcome == PassOutcome::Backoff) {
      auto token_changed = self->token_changed_->waiter();
      co_await runtime::first_of(events(runtime::after(delay), token_changed, *drain.wake));
      delay = std::min(delay * 2, config.retry_max);
      continue;
    }
    if (outcome == PassOutcome::NeedToken) {
      auto token_changed = self->token_changed_->waiter();
      co_await runtime::first_of(
          events(token_changed, *drain.wake, runtime::after(config.retry_max)));
      continue;
    }
    delay = config.retry_initial;

    // Exit check: activity lock first, state second (inside is_recording).
    bool ended = false;
    {
      auto activity = self->activity_.lock();
      const bool capturing = activity->capturing.contains(meeting_id);
      if (!capturing && !self->is_recording(meeting_id) && self->pending_count(meeting_id) == 0) {
        activity->drains.erase(meeting_id);
        self->queue_.cleanup(meeting_id);
        ended = true;
      }
    }
    if (ended) {
      drain.pass_done->notify_waiters();
      self->publish_status();
      co_return;
    }
    co_await runtime::first_of(events(*drain.wake, runtime::after(config.recheck)));
  }
}

asio::awaitable<void> Engine::wait_for_pass(std::string meeting_id) {
  Drain drain;
  {
    auto activity = activity_.lock();
    auto it = activity->drains.find(meeting_id);
    if (it == activity->drains.end()) co_return;
    drain = it->second;
  }
  const uint64_t target = drain.started->load();
  drain.wake->notify_one();

  const runtime::Deadline deadline = runtime::after(config_.flush_timeout);
  while (true) {
    auto done = drain.pass_done->waiter();
    if (drain.finished->load() > target) co_return;
    {
      // Ended when this drain has left the map (a newer drain of the meeting does not count).
      auto activity = activity_.lock();
      auto it = activity->drains.find(meeting_id);
      if (it == activity->drains.end() || it->second.wake != drain.wake) co_return;
    }
    if (co_await runtime::first_of(events(done, deadline)) == 1) co_return;
  }
}

}  // namespace lumarelle
