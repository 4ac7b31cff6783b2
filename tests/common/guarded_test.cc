/*
 * Tests Guarded<T>. lock() gives exclusive access to the value, and an exception that escapes a
 * lock's scope poisons it for every thread. After that, lock() throws PoisonedError and
 * lock_unless_poisoned() returns nothing. Exceptions caught inside the scope, or already in flight
 * when the lock was taken, do not poison.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace lumarelle {
namespace {

TEST(Guarded, LockGivesAccessAndSerialisesWriters) {
  Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // With 4 threads of 10000 increments each, any lost update would leave the count below
      // 40000.
      for (int i = 0; i < 10000; ++i) ++*counter.lock();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*counter.lock(), 40000);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(Guarded, HolderThatThrowsPoisonsTheLock) {
  Guarded<std::vector<int>> v;
  EXPECT_THROW(
      {
        auto l = v.lock();
        l->push_back(1);
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  EXPECT_TRUE(v.is_poisoned());
  // The value stays poisoned: every later lock() throws, not just the first one.
  EXPECT_THROW(v.lock(), PoisonedError);
  EXPECT_FALSE(v.lock_unless_poisoned().has_value());
  try {
    v.lock();
  } catch (const PoisonedError& e) {
    // The message carries the prefix followed by the text of the exception that caused the
    // poisoning.
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

TEST(Guarded, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  Guarded<int> g(1);
  {
    auto l = g.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    *l = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
  // A lock taken while another exception is already in flight (inside a destructor or a
  // catch block that rethrows later) is only poisoned by a new failure of its own scope.
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    // "outer" is already in flight while this lock is held, but the scope ends normally, so the
    // lock is not poisoned.
    auto l = g.lock();
    *l = 3;
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.lock(), 3);
}

TEST(Guarded, FailureOnAnotherThreadPoisonsForEveryone) {
  Guarded<int> g(0);
  std::thread t([&] {
    try {
      // The exception escapes this lock's scope and is only caught outside it, so the value is
      // poisoned even though the thread itself carries on.
      auto l = g.lock();
      throw std::logic_error("boom");
    } catch (...) {
    }
  });
  t.join();
  // Poisoning recorded on the worker thread is visible here once join() has returned.
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_THROW(g.lock(), PoisonedError);
}

}  // namespace
}  // namespace lumarelle
