// Wake signals and first_of: what is remembered, what is not, and races that must not lose or
// steal a wake.
#include "platform/runtime/wake.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

namespace lumarelle::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class WakeTest : public ::testing::Test {
 protected:
  // Whether `w` holds a stored permit right now, taking it: a ready event at index 0 beats the
  // deadline at index 1.
  bool take_permit(WakeOne& w) { return rt_->block_on(first_of(w, after(0s))) == 0; }
  bool is_notified(WakeAll::Waiter& w) { return rt_->block_on(first_of(w, after(0s))) == 0; }

  std::shared_ptr<Runtime> rt_ = Runtime::create(4, 1);
};

TEST_F(WakeTest, WakeOneRemembersOneWakeWhenNobodyWaits) {
  WakeOne w;
  EXPECT_FALSE(take_permit(w));
  w.notify_one();
  w.notify_one();
  w.notify_one();
  EXPECT_TRUE(take_permit(w));   // several wakes count as one
  EXPECT_FALSE(take_permit(w));  // and it was taken
  w.notify_one();
  rt_->block_on(w.wait());  // a stored permit ends a wait at once
  EXPECT_FALSE(take_permit(w));
}

TEST_F(WakeTest, WakeOneWakesAWaitingTaskOnlyOnce) {
  WakeOne w;
  std::promise<void> woke;
  rt_->spawn([](WakeOne& w, std::promise<void>& woke) -> Task<void> {
    co_await w.wait();
    woke.set_value();
  }(w, woke));
  // Until the task is registered, a wake would be stored instead; either way the task wakes.
  std::this_thread::sleep_for(5ms);
  w.notify_one();
  ASSERT_EQ(woke.get_future().wait_for(10s), std::future_status::ready);
  // Whether it found the task waiting or was stored and taken, the wake is used up.
  EXPECT_FALSE(take_permit(w));
}

TEST_F(WakeTest, WakeAllWakesCurrentWaitersAndRemembersNothing) {
  WakeAll s;
  s.notify_waiters();  // nobody waits: forgotten
  WakeAll::Waiter early = s.waiter();
  EXPECT_FALSE(is_notified(early));
  s.notify_waiters();
  WakeAll::Waiter late = s.waiter();
  EXPECT_TRUE(early.notified());
  EXPECT_TRUE(is_notified(early));
  EXPECT_TRUE(is_notified(early));  // a woken waiter stays woken
  EXPECT_FALSE(is_notified(late));  // registered after the wake
}

TEST_F(WakeTest, WakeAllReleasesEveryWaitingTask) {
  WakeAll s;
  constexpr int kTasks = 50;
  std::atomic<int> registered = 0;
  std::atomic<int> woken = 0;
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt_->spawn([](WakeAll& s, std::atomic<int>& registered, std::atomic<int>& woken,
                  std::promise<void>& all) -> Task<void> {
      auto w = s.waiter();
      ++registered;
      co_await w.wait();
      if (++woken == kTasks) all.set_value();
    }(s, registered, woken, all));
  }
  while (registered < kTasks)
    std::this_thread::sleep_for(1ms);
  s.notify_waiters();
  EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
}

// The register-then-check pattern: a wake between the check and the wait is not lost.
TEST_F(WakeTest, WakeAllWaiterRegisteredBeforeTheCheckSeesALaterWake) {
  WakeAll s;
  std::atomic<bool> flag = false;
  auto r = rt_->block_on_for(
      [](WakeAll& s, std::atomic<bool>& flag) -> Task<bool> {
        auto w = s.waiter();
        bool seen = flag.load();
        // The condition changes and the wake comes after the check, before the wait.
        flag = true;
        s.notify_waiters();
        if (!seen) co_await w.wait();
        co_return flag.load();
      }(s, flag),
      10s);
  EXPECT_EQ(r, true);
}

TEST_F(WakeTest, FirstOfAnswersTheEventThatEndedTheWait) {
  WakeOne one;
  WakeAll all;
  auto waiter = all.waiter();
  // Only the deadline can end this wait.
  auto start = Clock::now();
  EXPECT_EQ(rt_->block_on(first_of(one, waiter, after(20ms))), 2u);
  EXPECT_GE(Clock::now() - start, 20ms);
  // A wake from another thread ends it early.
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    all.notify_waiters();
  });
  EXPECT_EQ(rt_->block_on(first_of(one, waiter, after(10s))), 1u);
  t.join();
  // Ready at the start: the lowest index wins.
  one.notify_one();
  EXPECT_EQ(rt_->block_on(first_of(after(0s), one)), 0u);
  EXPECT_TRUE(take_permit(one));  // the losing WakeOne kept its permit
}

TEST_F(WakeTest, ALostRaceLeavesNoWaiterBehind) {
  WakeOne w;
  WakeAll s;
  auto waiter = s.waiter();
  // The WakeOne loses to the deadline; a later wake must be stored, not swallowed by a waiter
  // that no longer exists.
  EXPECT_EQ(rt_->block_on(first_of(w, after(1ms))), 1u);
  w.notify_one();
  EXPECT_TRUE(take_permit(w));
  // The same through asio's `||`.
  auto r = rt_->block_on([](WakeOne& w) -> Task<std::size_t> {
    auto v = co_await (w.wait() || sleep(1ms));
    co_return v.index();
  }(w));
  EXPECT_EQ(r, 1u);
  w.notify_one();
  EXPECT_TRUE(take_permit(w));
  // A WakeAll waiter that lost still sees a later wake.
  EXPECT_EQ(rt_->block_on(first_of(waiter, after(1ms))), 1u);
  s.notify_waiters();
  EXPECT_TRUE(is_notified(waiter));
}

// A wait cancelled after the permit was handed to it, but before it resumed, gives the permit
// back. Both steps run in one handler on the task's strand, so the order is certain.
TEST_F(WakeTest, CancellationAfterTheHandOverGivesThePermitBack) {
  WakeOne w;
  auto strand = rt_->executor();
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<bool> aborted;
  asio::co_spawn(strand, w.wait(),
                 asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e) {
                   bool was_aborted = false;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     was_aborted = err.code() == asio::error::operation_aborted;
                   }
                   aborted.set_value(was_aborted);
                 }));
  std::this_thread::sleep_for(5ms);  // let the wait register
  asio::post(strand, [&w, signal] {
    w.notify_one();  // hands the permit to the waiting task
    signal->emit(asio::cancellation_type::terminal);
  });
  ASSERT_TRUE(aborted.get_future().get());
  EXPECT_TRUE(take_permit(w));
}

TEST_F(WakeTest, CancelledWaitsInsideOrTakeNothing) {
  WakeOne w;
  WakeAll s;
  // Both signals lose to the sleep many times; nothing may be left registered or taken.
  auto r = rt_->block_on([](WakeOne& w, WakeAll& s) -> Task<int> {
    int sleeps = 0;
    for (int i = 0; i < 200; ++i) {
      auto v = co_await (w.wait() || s.wait() || sleep(0s));
      if (v.index() == 2) ++sleeps;
    }
    co_return sleeps;
  }(w, s));
  EXPECT_EQ(r, 200);
  w.notify_one();
  EXPECT_TRUE(take_permit(w));
}

// A producer on a plain thread publishes a counter and wakes; a consumer races every wait
// against a short deadline. No wake may be lost: the consumer must see the last value through
// a wake, never by luck of a deadline.
TEST_F(WakeTest, RacingWakesAgainstDeadlinesLosesNoWake) {
  WakeOne w;
  std::atomic<int> counter = 0;
  constexpr int kWakes = 2000;
  auto consumer = std::async(std::launch::async, [&] {
    return rt_->block_on_for(
        [](WakeOne& w, std::atomic<int>& counter) -> Task<int> {
          int deadlines = 0;
          for (;;) {
            std::size_t i = co_await first_of(after(std::chrono::microseconds(20)), w);
            if (i == 0) {
              ++deadlines;
              continue;
            }
            if (counter.load() == kWakes) co_return deadlines;
          }
        }(w, counter),
        20s);
  });
  for (int i = 1; i <= kWakes; ++i) {
    counter.store(i);
    w.notify_one();
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  auto deadlines = consumer.get();
  ASSERT_TRUE(deadlines.has_value()) << "the last wake was lost";
}

TEST_F(WakeTest, SignalsWorkFromManyThreadsAtOnce) {
  WakeOne w;
  WakeAll s;
  constexpr int kThreads = 8;
  std::atomic<bool> stop = false;
  std::vector<std::thread> notifiers;
  for (int i = 0; i < kThreads; ++i) {
    notifiers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2)
          w.notify_one();
        else
          s.notify_waiters();
        std::this_thread::yield();
      }
    });
  }
  std::atomic<int> done = 0;
  std::promise<void> all;
  for (int t = 0; t < 16; ++t) {
    rt_->spawn(
        [](WakeOne& w, WakeAll& s, std::atomic<int>& done, std::promise<void>& all) -> Task<void> {
          for (int i = 0; i < 200; ++i) {
            auto waiter = s.waiter();
            co_await first_of(w, waiter, after(1ms));
          }
          if (++done == 16) all.set_value();
        }(w, s, done, all));
  }
  auto status = all.get_future().wait_for(20s);
  stop = true;
  for (auto& t : notifiers)
    t.join();
  EXPECT_EQ(status, std::future_status::ready);
}

}  // namespace
}  // namespace lumarelle::runtime
