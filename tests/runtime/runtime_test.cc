// The run time's pools, blocking waits, sleeps and time limits.
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/wake.h"

namespace lumarelle::runtime {
namespace {

using namespace std::chrono_literals;

// Reads the calling thread's name with pthread_getname_np; because the buffer starts zeroed, a
// failed call comes back as an empty string.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// One name is taken on the worker before the job and one inside the blocking job itself, and the
// prefixes show which pool ran each step.
TEST(RuntimeTest, TasksRunOnNamedWorkersAndBlockingJobsOnTheNamedPool) {
  auto rt = Runtime::create(2, 2);
  auto names = rt->block_on([](Runtime& rt) -> Task<std::array<std::string, 3>> {
    std::string before = thread_name();
    std::string blocking = co_await rt.spawn_blocking([] { return thread_name(); });
    co_return std::array<std::string, 3>{before, blocking, thread_name()};
  }(*rt));
  EXPECT_TRUE(names[0].starts_with("lumarelle-rt-")) << names[0];
  EXPECT_TRUE(names[1].starts_with("lumarelle-blk-")) << names[1];
  // The coroutine resumes on a worker after the blocking job.
  EXPECT_TRUE(names[2].starts_with("lumarelle-rt-")) << names[2];
}

// spawn_blocking hands back the job's value (41 + 1 gives 42), completes for a void job, and
// rethrows the job's exception through co_await and out of block_on.
TEST(RuntimeTest, SpawnBlockingPassesValuesVoidAndExceptions) {
  auto rt = Runtime::create(1, 1);
  EXPECT_EQ(rt->block_on([](Runtime& rt) -> Task<int> {
    co_return co_await rt.spawn_blocking([] { return 41; }) + 1;
  }(*rt)),
            42);
  std::atomic<bool> ran = false;
  rt->block_on([](Runtime& rt, std::atomic<bool>& ran) -> Task<void> {
    co_await rt.spawn_blocking([&] { ran = true; });
  }(*rt, ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(rt->block_on([](Runtime& rt) -> Task<void> {
    co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  }(*rt)),
               std::runtime_error);
}

// With one worker and one blocking thread, a blocking job that waits for a task only finishes
// when the job does not occupy the worker.
TEST(RuntimeTest, BlockingJobsDoNotHoldTheWorkers) {
  // The job blocks on a future that only the spawned task fulfils, after 1 ms. If the job ran on
  // the single worker, that task could never run; block_on_for would give up after 10 s, and done
  // would be empty instead of 1.
  auto rt = Runtime::create(1, 1);
  auto released = std::make_shared<std::promise<void>>();
  auto done = rt->block_on_for(
      [](Runtime& rt, std::shared_ptr<std::promise<void>> released) -> Task<int> {
        // std::future is move-only, so the shared copy lets the job lambda capture it by value.
        auto fut = released->get_future().share();
        rt.spawn([](std::shared_ptr<std::promise<void>> p) -> Task<void> {
          co_await sleep(1ms);
          p->set_value();
        }(released));
        auto job = [fut] {
          fut.wait();
          return 1;
        };
        co_return co_await rt.spawn_blocking(std::move(job));
      }(*rt, released),
      10s);
  EXPECT_EQ(done, 1);
}

TEST(RuntimeTest, BlockOnForGivesUpAndCancelsTheTask) {
  auto rt = Runtime::create(2, 1);
  auto cancelled = std::make_shared<std::promise<void>>();
  auto fut = cancelled->get_future();
  WakeOne never;
  auto start = Clock::now();
  // The task waits on a WakeOne that nobody notifies. After 30 ms, block_on_for returns an empty
  // result and cancels the wait, which reaches the task as a std::system_error with
  // operation_aborted; the task then sets the promise and rethrows.
  auto r = rt->block_on_for(
      [](WakeOne& never, std::shared_ptr<std::promise<void>> cancelled) -> Task<int> {
        try {
          co_await never.wait();
        } catch (const std::system_error& e) {
          if (e.code() == asio::error::operation_aborted) cancelled->set_value();
          throw;
        }
        co_return 1;
      }(never, cancelled),
      30ms);
  EXPECT_FALSE(r.has_value());
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The cancelled wait left no waiter behind: the wake is stored for the next waiter.
  never.notify_one();
  // first_of returns the index of the winner, so 0 means the stored wake beat a timer that is
  // already due.
  EXPECT_EQ(rt->block_on(first_of(never, after(0s))), 0u);
}

// A void task that finishes in time gives a truthy result, and a value task gives its value.
TEST(RuntimeTest, BlockOnForAnswersATaskThatEndsInTime) {
  auto rt = Runtime::create(1, 1);
  EXPECT_TRUE(rt->block_on_for(sleep(1ms), 10s));
  EXPECT_EQ(rt->block_on_for([]() -> Task<int> { co_return 5; }(), 10s), 5);
}

TEST(RuntimeTest, BlockOnRefusesToRunOnAWorker) {
  auto rt = Runtime::create(1, 1);
  bool refused = rt->block_on([](Runtime& rt) -> Task<bool> {
    try {
      // Calling block_on from a worker throws std::logic_error, which is caught here so the task
      // can report it.
      rt.block_on(sleep(0s));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(*rt));
  EXPECT_TRUE(refused);
  // The blocking pool may wait on the run time.
  EXPECT_EQ(rt->block_on([](Runtime& rt) -> Task<int> {
    // The nested block_on runs on a blocking thread. The inner task can still use the worker
    // because the outer coroutine is suspended in co_await and does not occupy it.
    co_return co_await rt.spawn_blocking(
        [&rt] { return rt.block_on([]() -> Task<int> { co_return 3; }()); });
  }(*rt)),
            3);
}

TEST(RuntimeTest, AFailingTaskIsLoggedAndEndsOnlyItself) {
  auto rt = Runtime::create(1, 1);
  // Standard error goes to a file for the whole wait, so that the line is read wherever in the
  // wait it is written.
  char path[] = "/tmp/lumarelle-runtime-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Buffered stderr output is flushed before fd 2 is swapped so that it lands in the real stream,
  // and the original descriptor is kept in saved for restoring later.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const auto log = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  rt->spawn([]() -> Task<void> {
    co_await sleep(0s);
    throw std::runtime_error("poisoned lock: another task failed inside");
  }());
  // Polls the file every 5 ms for up to 30 s, looking for the failing task's message with the
  // prefix checked here; the loop ends as soon as it appears.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool logged = false;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    logged = log().find("[lumarelle-desktop] task failed: poisoned lock") != std::string::npos;
  }
  // Read before stderr is restored and the file is unlinked, so the failure message shows
  // everything that was captured.
  const std::string written = log();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);
  EXPECT_TRUE(logged) << written;
  // The worker goes on serving tasks after the failure.
  EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(RuntimeTest, SleepAndWithTimeout) {
  auto rt = Runtime::create(2, 1);
  auto start = Clock::now();
  rt->block_on(sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  rt->block_on(sleep_until(Clock::now() - 1s));  // a past time ends at once

  EXPECT_EQ(rt->block_on(with_timeout([]() -> Task<int> { co_return 9; }(), 10s)), 9);
  // This task waits on a WakeOne that is never notified, so with_timeout ends it after 5 ms and
  // gives nullopt. For void tasks, with_timeout gives false on timeout and true when the task ends
  // in time.
  EXPECT_EQ(rt->block_on(with_timeout(
                [](WakeOne& w) -> Task<int> {
                  co_await w.wait();
                  co_return 1;
                }(*std::make_unique<WakeOne>().get()),
                5ms)),
            std::nullopt);
  EXPECT_FALSE(rt->block_on(with_timeout(sleep(10s), 5ms)));
  EXPECT_TRUE(rt->block_on(with_timeout(sleep(0s), 10s)));
}

TEST(RuntimeTest, ManyConcurrentTasks) {
  auto rt = Runtime::create(4, 2);
  constexpr int kTasks = 2000;
  std::atomic<int> finished = 0;
  auto all_done = std::make_shared<std::promise<void>>();
  for (int i = 0; i < kTasks; ++i) {
    rt->spawn([](int i, std::atomic<int>& finished,
                 std::shared_ptr<std::promise<void>> all_done) -> Task<void> {
      // Sleeps are spread from 0 to 600 µs by i % 7 (i = 13 sleeps 600 µs), so tasks finish out of
      // spawn order.
      co_await sleep(std::chrono::microseconds(i % 7 * 100));
      // fetch_add returns the old count, so only the task that brings the count to 2000 sets the
      // promise, and it does so exactly once.
      if (finished.fetch_add(1) + 1 == kTasks) all_done->set_value();
    }(i, finished, all_done));
  }
  EXPECT_EQ(all_done->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(RuntimeTest, SuspendedTasksAreDestroyedWithTheRuntime) {
  auto rt = Runtime::create(2, 1);
  auto alive = std::make_shared<int>(0);
  rt->spawn([](std::shared_ptr<int> keep) -> Task<void> {
    co_await sleep(1h);
    ++*keep;
  }(alive));
  rt->block_on(sleep(1ms));
  // There are two owners: this test and the suspended task's frame, which holds the copy passed as
  // its parameter.
  EXPECT_EQ(alive.use_count(), 2);
  rt->shutdown();
  rt->shutdown();
  rt.reset();
  EXPECT_EQ(alive.use_count(), 1);  // the suspended task was destroyed without resuming
  EXPECT_EQ(*alive, 0);
}

// A task that holds the only reference to the signal it waits on is destroyed with the run
// time, not kept alive by the cycle through the signal.
TEST(RuntimeTest, TasksWaitingOnSignalsAreDestroyedWithTheRuntime) {
  // Each task takes the only shared_ptr to its signal and waits on it. The three waits are a
  // WakeOne raced against an hour-long timer, a WakeAll, and a Done receiver whose sender stays
  // alive in tx. The weak_ptrs show whether the frames were freed.
  auto rt = Runtime::create(2, 1);
  auto wake = std::make_shared<WakeOne>();
  auto all = std::make_shared<WakeAll>();
  auto [tx, rx] = Done::channel();
  auto receiver = std::make_shared<Done::Receiver>(std::move(rx));
  std::weak_ptr<WakeOne> weak_wake = wake;
  std::weak_ptr<WakeAll> weak_all = all;
  std::weak_ptr<Done::Receiver> weak_receiver = receiver;
  rt->spawn([](std::shared_ptr<WakeOne> w) -> Task<void> {
    co_await first_of(*w, after(1h));
  }(std::move(wake)));
  rt->spawn([](std::shared_ptr<WakeAll> a) -> Task<void> { co_await a->wait(); }(std::move(all)));
  rt->spawn([](std::shared_ptr<Done::Receiver> r) -> Task<void> {
    co_await r->recv();
  }(std::move(receiver)));
  rt->block_on(sleep(5ms));
  EXPECT_FALSE(weak_wake.expired());
  rt.reset();
  EXPECT_TRUE(weak_wake.expired());
  EXPECT_TRUE(weak_all.expired());
  EXPECT_TRUE(weak_receiver.expired());
}

TEST(RuntimeTest, LastHandleReleasedInsideATask) {
  auto rt = Runtime::create(1, 1);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The task keeps its own handle to the Runtime, so after rt.reset below, the release inside the
  // task may destroy the run time from one of its own workers.
  rt->spawn(
      [](std::shared_ptr<Runtime> self, std::shared_ptr<std::promise<void>> done) -> Task<void> {
        co_await sleep(1ms);
        // Set before the release, so the future is ready even though the run time's destruction
        // may follow on this thread.
        done->set_value();
        self.reset();  // may be the last handle: the worker detaches itself instead of joining
      }(rt, done));
  rt.reset();
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace lumarelle::runtime
