// One-shot channels across threads, closing without a value, and cancelled receives.
#include "platform/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

namespace lumarelle::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Sources = std::vector<std::string>;

// The sender is moved into a plain thread that sends after 2 ms while the main thread waits
// through block_on; once the value is taken, a further recv on the same receiver returns nullopt
// instead of waiting.
TEST(OneShotTest, AValueSentFromAPlainThreadReachesATask) {
  auto rt = Runtime::create(2, 1);
  auto [tx, rx] = OneShot<Sources>::channel();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(tx.send({"system", "microphone"}));
    EXPECT_FALSE(tx.send({"again"}));  // one value only
  });
  auto got = rt->block_on(rx.recv());
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Sources{"system", "microphone"}));
  EXPECT_EQ(rt->block_on(rx.recv()), std::nullopt);  // taken already
}

// Dropping a sender that never sent closes the channel, so the pending recv ends with nullopt
// instead of hanging. This holds when the sender dies on another thread, and also when a Done
// sender is destroyed in an inner scope: ready() is then already true and recv_blocking returns at
// once.
TEST(OneShotTest, ASenderDroppedWithoutSendingClosesTheChannel) {
  auto rt = Runtime::create(1, 1);
  {
    auto [tx, rx] = OneShot<int>::channel();
    std::thread t([tx = std::move(tx)] { std::this_thread::sleep_for(2ms); });
    EXPECT_EQ(rt->block_on(rx.recv()), std::nullopt);
    t.join();
  }
  {
    auto [tx, rx] = Done::channel();
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
}

TEST(OneShotTest, BlockingReceiveOnAPlainThreadGetsAValueFromATask) {
  auto rt = Runtime::create(1, 1);
  auto [tx, rx] = OneShot<std::string>::channel();
  rt->spawn([](OneShot<std::string>::Sender tx) -> Task<void> {
    co_await sleep(2ms);
    tx.send("opened");
  }(std::move(tx)));
  EXPECT_EQ(rx.recv_blocking(), "opened");
}

TEST(OneShotTest, ACancelledReceiveTakesNothing) {
  auto rt = Runtime::create(2, 1);
  auto [tx, rx] = OneShot<int>::channel();
  // The receive loses to a sleep; the value sent later is still there for the next receive.
  auto first = rt->block_on([](OneShot<int>::Receiver& rx) -> Task<std::size_t> {
    // The || of asio's awaitable operators yields a variant, and index 1 means the 1 ms sleep
    // finished first, so the receive was cancelled.
    auto v = co_await (rx.recv() || sleep(1ms));
    co_return v.index();
  }(rx));
  EXPECT_EQ(first, 1u);
  // The value is sent after the cancellation and must still reach the next receive, which shows
  // that the cancelled receive took nothing.
  tx.send(5);
  EXPECT_EQ(rt->block_on(rx.recv()), 5);
}

TEST(OneShotTest, ManyChannelsAcrossThreads) {
  auto rt = Runtime::create(4, 1);
  constexpr int kChannels = 200;
  std::vector<OneShot<int>::Receiver> receivers;
  std::vector<std::thread> senders;
  for (int i = 0; i < kChannels; ++i) {
    auto [tx, rx] = OneShot<int>::channel();
    receivers.push_back(std::move(rx));
    senders.emplace_back([i, tx = std::move(tx)]() mutable {
      if (i % 3 != 0) tx.send(i);  // every third sender goes away without sending
    });
  }
  // Receivers are awaited in channel order, and a closed channel gives nullopt, counted as 0. The
  // expected total is 0+…+199 = 19900 minus the multiples of three (6633), which gives 13267.
  auto sum = rt->block_on([](std::vector<OneShot<int>::Receiver>& rs) -> Task<int> {
    int sum = 0;
    for (auto& r : rs) {
      auto v = co_await r.recv();
      sum += v.value_or(0);
    }
    co_return sum;
  }(receivers));
  // Every std::thread must be joined before the vector destroys it; otherwise std::terminate is
  // called.
  for (auto& t : senders)
    t.join();
  int expected = 0;
  for (int i = 0; i < kChannels; ++i)
    expected += i % 3 != 0 ? i : 0;
  EXPECT_EQ(sum, expected);
}

}  // namespace
}  // namespace lumarelle::runtime
