// A one-shot channel: one value, sent once from any thread, received once.
//
//   auto [tx, rx] = runtime::OneShot<Sources>::channel();
//   std::thread t([tx = std::move(tx)]() mutable { tx.send(open()); });
//   std::optional<Sources> s = co_await rx.recv();   // in a task
//   std::optional<Sources> s = rx.recv_blocking();   // on a plain thread or the blocking pool
//
// recv answers std::nullopt when the sender was destroyed without sending (the channel
// closed). A payload-less signal is OneShot<std::monostate> (`runtime::Done`).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"

namespace lumarelle::runtime {

template <class T>
class OneShot {
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;           // the sender sent or was destroyed
    bool taken = false;            // the receiver took the value
    std::function<void()> waiter;  // resumes a suspended recv() (posts to its executor)
    std::uint64_t waiter_id = 0;

    // Called with mu held; answers the waiter to run after unlocking.
    std::function<void()> close_locked() {
      closed = true;
      cv.notify_all();
      return std::exchange(waiter, nullptr);
    }
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Sends the value; false when it was sent already. Callable from any thread.
    bool send(T value) {
      if (!state_) return false;
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> l(state_->mu);
        if (state_->closed) return false;
        state_->value.emplace(std::move(value));
        w = state_->close_locked();
      }
      state_.reset();
      if (w) w();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> l(state_->mu);
        if (!state_->closed) w = state_->close_locked();
      }
      state_.reset();
      if (w) w();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // Waits for the value; std::nullopt when the sender went away without sending, or the
    // value was taken already. A cancelled recv takes nothing: a later recv still gets it.
    Task<std::optional<T>> recv();

    // Blocks the calling thread (not a worker) until the value comes or the channel closes.
    std::optional<T> recv_blocking() {
      std::unique_lock<std::mutex> l(state_->mu);
      state_->cv.wait(l, [&] { return state_->closed; });
      return take_locked();
    }

    // True once a value was sent or the sender went away.
    bool ready() const {
      std::lock_guard<std::mutex> l(state_->mu);
      return state_->closed;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::optional<T> take_locked() {
      if (state_->taken || !state_->value) return std::nullopt;
      state_->taken = true;
      std::optional<T> v = std::move(state_->value);
      state_->value.reset();
      return v;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using Done = OneShot<std::monostate>;

template <class T>
Task<std::optional<T>> OneShot<T>::Receiver::recv() {
  auto state = state_;
  // Built in its own statement: see the note on g++ 12 in runtime.h.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [state](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto holder = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        detail::PendingWaits* registry = &detail::pending_waits(ex);
        auto ticket = std::make_shared<std::uint64_t>(0);
        // Runs the handler once, on its own executor.
        auto resume = [holder, ex, registry, ticket](std::error_code ec) {
          asio::post(ex, [holder, registry, ticket, ec]() mutable {
            registry->remove(*ticket);
            if (*holder) {
              auto h = std::move(**holder);
              holder->reset();
              h(ec);
            }
          });
        };
        std::unique_lock<std::mutex> l(state->mu);
        if (state->closed) {
          l.unlock();
          resume({});
          return;
        }
        std::uint64_t id = ++state->waiter_id;
        auto shared_resume = std::make_shared<std::function<void(std::error_code)>>(resume);
        state->waiter = [shared_resume] { (*shared_resume)({}); };
        *ticket = registry->add([state, id] {
          // The pools are going away: drop the waiting task without resuming it.
          std::function<void()> gone;
          std::lock_guard<std::mutex> l2(state->mu);
          if (state->waiter_id == id) gone = std::exchange(state->waiter, nullptr);
        });
        if (slot.is_connected()) {
          // Holds the handler only weakly: the slot lives in the task's own frame.
          slot.assign([state, id, weak = std::weak_ptr(shared_resume)](asio::cancellation_type) {
            std::unique_lock<std::mutex> l2(state->mu);
            if (state->waiter && state->waiter_id == id) {
              auto taken = std::exchange(state->waiter, nullptr);
              l2.unlock();
              if (auto r = weak.lock()) (*r)(asio::error::operation_aborted);
            }
          });
        }
      },
      asio::use_awaitable);
  co_await std::move(op);
  // A cancellation that came after the wake-up: leave the value for a later recv.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  std::lock_guard<std::mutex> l(state->mu);
  co_return take_locked();
}

}  // namespace lumarelle::runtime
