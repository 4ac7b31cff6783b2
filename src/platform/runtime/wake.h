// Wake signals for tasks, and a wait for the first of several events.
//
// WakeOne: notify_one() wakes one waiting task; when nobody waits it stores one permit, which
//   the next wait takes at once. Several notifications without a waiter still store only one.
// WakeAll: notify_waiters() wakes every waiter registered at that moment and remembers
//   nothing. A waiter registers when it is made, so a condition can be checked between the
//   registration and the wait without losing a wake that comes in between:
//     auto w = signal.waiter();
//     if (done()) co_return;
//     co_await w.wait();
// first_of: waits for the first of several events (a WakeOne permit, a WakeAll waiter, a
//   deadline) and answers the index of the one that ended the wait. Exactly one event wins:
//   a WakeOne permit is taken only when its event wins, so a lost race never uses up a wake.
//     switch (co_await runtime::first_of(*drain.wake, token_waiter, runtime::after(delay))) {...}
//
// Every operation honours per-operation cancellation (a cancelled wait leaves no waiter
// behind and takes no permit), so they also work inside asio's awaitable operators (`||`).
// Racing a WakeOne with `||` is safe in practice: a permit handed to a wait that is cancelled
// before it resumes is given back. Only first_of rules out even the narrow window in which the
// wait has already resumed when the other side wins; prefer it for racing these signals.
//
// All members are thread-safe and callable from any thread, also outside the run time.
// Each wait must be awaited inside a task of a Runtime (it needs the task's executor).
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"

namespace lumarelle::runtime {

namespace detail {
struct WakeOneState;
struct WakeAllState;
struct WaiterState;
struct SelectCoreAccess;
}  // namespace detail

class WakeOne {
 public:
  WakeOne();
  ~WakeOne();
  WakeOne(const WakeOne&) = delete;
  WakeOne& operator=(const WakeOne&) = delete;

  // Wakes one waiter, or stores the permit when nobody waits (at most one is stored).
  void notify_one();
  // Completes when a permit is handed over (a stored one at once), taking it.
  Task<void> wait();

 private:
  friend class Event;
  std::shared_ptr<detail::WakeOneState> state_;
};

class WakeAll {
 public:
  // One registration on a WakeAll: sees every notify_waiters() from its creation on. Good for
  // one wake: once woken, every later wait() completes at once; make a new one for each round.
  // One wait at a time per waiter. Unregisters when destroyed.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept;
    Waiter& operator=(Waiter&&) noexcept;
    ~Waiter();
    // Completes once the waiter has been woken (at once when that happened already).
    Task<void> wait();
    bool notified() const;

   private:
    friend class WakeAll;
    friend class Event;
    Waiter(std::shared_ptr<detail::WakeAllState> signal,
           std::shared_ptr<detail::WaiterState> state);
    std::shared_ptr<detail::WakeAllState> signal_;
    std::shared_ptr<detail::WaiterState> state_;
  };

  WakeAll();
  ~WakeAll();
  WakeAll(const WakeAll&) = delete;
  WakeAll& operator=(const WakeAll&) = delete;

  // Registers a waiter now.
  Waiter waiter();
  // Wakes every waiter registered now; a waiter registered later does not see this wake.
  void notify_waiters();
  // Registers and waits: shorthand for `co_await waiter().wait()`.
  Task<void> wait();

 private:
  std::shared_ptr<detail::WakeAllState> state_;
};

// A point in time for first_of.
struct Deadline {
  Clock::time_point at;
};
inline Deadline after(Clock::duration d) {
  return Deadline{Clock::now() + d};
}
inline Deadline at(Clock::time_point t) {
  return Deadline{t};
}

// One event of first_of. Holds shared references to the signal's state, so the WakeOne or
// WakeAll itself may go away during the wait (its event then never fires).
class Event {
 public:
  Event(WakeOne& w);          // NOLINT(google-explicit-constructor): a permit of w
  Event(WakeAll::Waiter& w);  // NOLINT(google-explicit-constructor): the waiter's wake
  Event(Deadline d);          // NOLINT(google-explicit-constructor): the deadline passes

 private:
  friend struct detail::SelectCoreAccess;
  std::variant<
      std::shared_ptr<detail::WakeOneState>,
      std::pair<std::shared_ptr<detail::WakeAllState>, std::shared_ptr<detail::WaiterState>>,
      Deadline>
      source_;
};

// Waits for the first of `events` and answers its index. When several are ready at the start,
// the lowest index wins. Cancellation ends the wait with asio::error::operation_aborted and
// consumes nothing.
Task<std::size_t> first_of(std::vector<Event> events);

// The same with the events as arguments: `co_await first_of(wake, waiter, after(10s))`.
template <class... E>
requires(sizeof...(E) > 0 &&
         (std::is_constructible_v<Event, E&&> && ...)) Task<std::size_t> first_of(E&&... events) {
  std::vector<Event> v;
  v.reserve(sizeof...(E));
  (v.emplace_back(std::forward<E>(events)), ...);
  return first_of(std::move(v));
}

}  // namespace lumarelle::runtime
