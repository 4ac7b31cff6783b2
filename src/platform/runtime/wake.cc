#include "platform/runtime/wake.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

namespace lumarelle::runtime {

namespace detail {

struct SelectCore;

// One registration of a first_of wait on a signal: the wait and the index of its event.
struct Registration {
  std::shared_ptr<SelectCore> core;
  std::size_t index;
};

struct WakeOneState {
  std::mutex mu;                    // guards the two fields below
  bool permit = false;              // one stored wake
  std::list<Registration> waiters;  // oldest first
};

struct WaiterState {
  bool notified = false;                     // guarded by the WakeAllState's mu
  std::optional<Registration> registration;  // guarded by the WakeAllState's mu
  bool listed = false;                       // in WakeAllState::waiters; guarded likewise
};

struct WakeAllState {
  std::mutex mu;  // guards waiters and every listed WaiterState
  std::list<std::shared_ptr<WaiterState>> waiters;
};

// The shared core of one first_of wait. Exactly one claim succeeds: an event's, or the
// cancellation's. The winner schedules finish() on the waiting task's executor, which takes
// every other registration out and resumes the task.
struct SelectCore : std::enable_shared_from_this<SelectCore> {
  static constexpr std::size_t kPending = static_cast<std::size_t>(-1);
  static constexpr std::size_t kCancelled = static_cast<std::size_t>(-2);

  std::atomic<std::size_t> winner{kPending};
  std::atomic<bool> cancel_requested{false};
  asio::any_io_executor ex;  // the waiting task's executor
  // Resumes the waiting task; called once, on ex.
  std::function<void(std::error_code, std::size_t)> resume;  // set before any claim
  std::vector<Event> events;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;  // touched only on ex
  asio::cancellation_slot slot;                             // touched only on ex
  PendingWaits* registry = nullptr;                         // set before any claim
  std::uint64_t ticket = 0;

  bool try_claim(std::size_t index) {
    std::size_t expected = kPending;
    if (!winner.compare_exchange_strong(expected, index, std::memory_order_acq_rel)) return false;
    asio::post(ex, [self = shared_from_this()] { self->finish(); });
    return true;
  }

  void finish();
};

struct SelectCoreAccess {
  static const auto& source(const Event& e) { return e.source_; }
};

namespace {

// Hands one wake to the oldest waiter that can still take it; a wait that another event has
// already ended refuses and is dropped from the list. Without a taker the permit is stored.
void deliver_wake(WakeOneState& s) {
  std::lock_guard<std::mutex> l(s.mu);
  while (!s.waiters.empty()) {
    Registration r = std::move(s.waiters.front());
    s.waiters.pop_front();
    if (r.core->try_claim(r.index)) return;
  }
  s.permit = true;
}

void remove_registration(WakeOneState& s, const SelectCore* core) {
  std::lock_guard<std::mutex> l(s.mu);
  s.waiters.remove_if([core](const Registration& r) { return r.core.get() == core; });
}

void remove_registration(WakeAllState& s, WaiterState& w, const SelectCore* core) {
  std::lock_guard<std::mutex> l(s.mu);
  if (w.registration && w.registration->core.get() == core) w.registration.reset();
}

}  // namespace

void SelectCore::finish() {
  // Take every registration out, so no signal refers to this wait any more.
  for (auto& t : timers)
    t->cancel();
  timers.clear();
  for (const Event& e : events) {
    const auto& src = SelectCoreAccess::source(e);
    if (auto* one = std::get_if<0>(&src)) {
      remove_registration(**one, this);
    } else if (auto* all = std::get_if<1>(&src)) {
      remove_registration(*all->first, *all->second, this);
    }
  }
  if (slot.is_connected()) slot.clear();
  registry->remove(ticket);
  std::size_t w = winner.load(std::memory_order_acquire);
  std::error_code ec;
  if (w == kCancelled) {
    ec = asio::error::operation_aborted;
  } else if (cancel_requested.load(std::memory_order_acquire)) {
    // Cancelled after an event won but before the task resumed: the task will not see the
    // win, so a taken WakeOne permit goes back to its signal.
    const auto& src = SelectCoreAccess::source(events[w]);
    if (auto* one = std::get_if<0>(&src)) deliver_wake(**one);
    ec = asio::error::operation_aborted;
  }
  auto r = std::move(resume);
  events.clear();
  r(ec, w);
}

}  // namespace detail

using detail::Registration;
using detail::SelectCore;

// ---------------------------------------------------------------------------------------------
// WakeOne

WakeOne::WakeOne() : state_(std::make_shared<detail::WakeOneState>()) {}
WakeOne::~WakeOne() = default;

void WakeOne::notify_one() {
  detail::deliver_wake(*state_);
}

Task<void> WakeOne::wait() {
  co_await first_of(*this);
}

// ---------------------------------------------------------------------------------------------
// WakeAll

WakeAll::WakeAll() : state_(std::make_shared<detail::WakeAllState>()) {}
WakeAll::~WakeAll() = default;

WakeAll::Waiter WakeAll::waiter() {
  auto w = std::make_shared<detail::WaiterState>();
  std::lock_guard<std::mutex> l(state_->mu);
  w->listed = true;
  state_->waiters.push_back(w);
  return Waiter(state_, w);
}

void WakeAll::notify_waiters() {
  std::list<std::shared_ptr<detail::WaiterState>> woken;
  std::lock_guard<std::mutex> l(state_->mu);
  woken.swap(state_->waiters);
  for (auto& w : woken) {
    w->listed = false;
    w->notified = true;
    if (w->registration) {
      w->registration->core->try_claim(w->registration->index);
      w->registration.reset();
    }
  }
}

Task<void> WakeAll::wait() {
  Waiter w = waiter();
  co_await w.wait();
}

WakeAll::Waiter::Waiter(std::shared_ptr<detail::WakeAllState> signal,
                        std::shared_ptr<detail::WaiterState> state)
    : signal_(std::move(signal)), state_(std::move(state)) {}

WakeAll::Waiter::Waiter(Waiter&&) noexcept = default;

WakeAll::Waiter& WakeAll::Waiter::operator=(Waiter&& o) noexcept {
  if (this != &o) {
    this->~Waiter();
    new (this) Waiter(std::move(o));
  }
  return *this;
}

WakeAll::Waiter::~Waiter() {
  if (!signal_ || !state_) return;
  std::lock_guard<std::mutex> l(signal_->mu);
  if (state_->listed) {
    signal_->waiters.remove(state_);
    state_->listed = false;
  }
}

Task<void> WakeAll::Waiter::wait() {
  co_await first_of(*this);
}

bool WakeAll::Waiter::notified() const {
  std::lock_guard<std::mutex> l(signal_->mu);
  return state_->notified;
}

// ---------------------------------------------------------------------------------------------
// first_of

Event::Event(WakeOne& w) : source_(w.state_) {}
Event::Event(WakeAll::Waiter& w) : source_(std::make_pair(w.signal_, w.state_)) {}
Event::Event(Deadline d) : source_(d) {}

namespace {

// Registers every event of `core` until one claims the wait. Runs on the waiting task's
// executor, inside the initiation of the wait.
void register_events(const std::shared_ptr<SelectCore>& core) {
  for (std::size_t i = 0; i < core->events.size(); ++i) {
    if (core->winner.load(std::memory_order_acquire) != SelectCore::kPending) return;
    const auto& src = detail::SelectCoreAccess::source(core->events[i]);
    if (auto* one = std::get_if<0>(&src)) {
      detail::WakeOneState& s = **one;
      std::lock_guard<std::mutex> l(s.mu);
      if (s.permit) {
        if (core->try_claim(i)) s.permit = false;
      } else {
        s.waiters.push_back(Registration{core, i});
      }
    } else if (auto* all = std::get_if<1>(&src)) {
      detail::WakeAllState& s = *all->first;
      detail::WaiterState& w = *all->second;
      std::lock_guard<std::mutex> l(s.mu);
      if (w.notified) {
        core->try_claim(i);
      } else {
        w.registration = Registration{core, i};
      }
    } else {
      const Deadline& d = std::get<2>(src);
      if (d.at <= Clock::now()) {
        core->try_claim(i);
      } else {
        auto timer = std::make_shared<asio::steady_timer>(core->ex, d.at);
        core->timers.push_back(timer);
        // The pending timer keeps the wait alive; finish() cancels it.
        timer->async_wait([core, i](std::error_code ec) {
          if (!ec) core->try_claim(i);
        });
      }
    }
  }
}

}  // namespace

Task<std::size_t> first_of(std::vector<Event> events) {
  // Built in its own statement: see the note on g++ 12 in runtime.h.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, std::size_t)>(
      [&events](auto handler) {
        using Handler = decltype(handler);
        auto core = std::make_shared<SelectCore>();
        core->ex = asio::get_associated_executor(handler);
        core->slot = asio::get_associated_cancellation_slot(handler);
        auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
        core->resume = [holder](std::error_code ec, std::size_t index) {
          Handler h = std::move(**holder);
          holder->reset();
          std::move(h)(ec, index);
        };
        core->events = std::move(events);
        core->registry = &detail::pending_waits(core->ex);
        core->ticket = core->registry->add([weak = std::weak_ptr<SelectCore>(core)] {
          // The pools are going away: drop the task without resuming it, and the references
          // to the signals that would otherwise keep it alive in a cycle.
          if (auto c = weak.lock()) {
            auto resume = std::move(c->resume);
            c->resume = nullptr;
            auto events = std::move(c->events);
            c->events.clear();
          }
        });
        if (core->slot.is_connected()) {
          core->slot.assign([weak = std::weak_ptr<SelectCore>(core)](asio::cancellation_type) {
            if (auto c = weak.lock()) {
              c->cancel_requested.store(true, std::memory_order_release);
              c->try_claim(SelectCore::kCancelled);
            }
          });
        }
        register_events(core);
      },
      asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace lumarelle::runtime
