// Guarded<T>: a value behind a mutex that remembers a holder that failed while holding it.
//
// A holder "fails" when its Lock is destroyed during stack unwinding (an exception passes
// through the scope that holds the lock). From then on the lock is poisoned:
//   - lock() throws PoisonedError, an unrecoverable error that ends the calling thread or task;
//   - lock_unless_poisoned() answers std::nullopt, for callers that must carry on (the audio
//     device callback drops its block, the names commands answer an error text).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace lumarelle {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonedError : public std::runtime_error {
 public:
  PoisonedError() : std::runtime_error(kPoisonedLockText) {}
};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_at_entry_(other.uncaught_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; throws PoisonedError when an earlier holder failed inside.
  Lock lock() {
    std::unique_lock<std::mutex> l(mu_);
    if (poisoned_.load(std::memory_order_acquire)) throw PoisonedError();
    return Lock(this, std::move(l));
  }

  // Waits for the lock; std::nullopt when an earlier holder failed inside.
  std::optional<Lock> lock_unless_poisoned() {
    std::unique_lock<std::mutex> l(mu_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Lock(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mu_
};

}  // namespace lumarelle
