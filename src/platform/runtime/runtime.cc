/*
 * Runs the two thread pools, tags each pool thread with its kind, logs task failures, and holds
 * the non-template parts of Runtime and of the pending-wait registry. Each pool thread runs its
 * io_context until shutdown() drops the work guards and stops the context. PendingWaits is an Asio
 * service owned by one execution context, so Asio calls its shutdown() while that context is being
 * destroyed, after stop() and the thread joins.
 */
#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <string>

namespace lumarelle::runtime {

namespace {

// Which kind of run-time thread the current thread is; kNone outside every run time.
enum class ThreadKind { kNone, kWorker, kBlocking };
thread_local ThreadKind current_kind = ThreadKind::kNone;

// io.run() returns only when the context is stopped, because the work guard keeps it from running
// dry; a handler that throws makes run() exit early, so the loop logs the error and re-enters
// run().
void run_pool(asio::io_context& io, std::string name, ThreadKind kind) {
  // Linux limits thread names to 15 bytes.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
  current_kind = kind;
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A plain completion handler threw: log it and keep the thread serving.
      log_task_failure(std::current_exception());
    }
  }
}

}  // namespace

void log_task_failure(std::exception_ptr e) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[lumarelle-desktop] task failed: %s\n", what.c_str());
}

namespace detail {

void check_not_worker(const char* what) {
  if (Runtime::on_worker_thread()) {
    throw std::logic_error(std::string(what) + " called on a run-time worker thread");
  }
}

asio::execution_context::id PendingWaits::id;

PendingWaits::PendingWaits(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

std::uint64_t PendingWaits::add(std::function<void()> abandon) {
  std::lock_guard<std::mutex> l(mu_);
  std::uint64_t ticket = ++next_;
  waits_.emplace(ticket, std::move(abandon));
  return ticket;
}

// `gone` is declared before the lock, so the removed function and its captures are destroyed after
// mu_ is released.
void PendingWaits::remove(std::uint64_t ticket) {
  std::function<void()> gone;
  std::lock_guard<std::mutex> l(mu_);
  auto it = waits_.find(ticket);
  if (it == waits_.end()) return;
  gone = std::move(it->second);
  waits_.erase(it);
}

void PendingWaits::shutdown() {
  // Abandoning destroys task frames, whose destructors may end other waits: take the list out
  // first and repeat until nothing is left.
  for (;;) {
    std::map<std::uint64_t, std::function<void()>> waits;
    {
      std::lock_guard<std::mutex> l(mu_);
      waits.swap(waits_);
    }
    if (waits.empty()) return;
    // Runs each abandon function with mu_ released; a wait that one of them adds goes into the
    // emptied waits_ and is taken on the next pass.
    for (auto& [ticket, abandon] : waits)
      abandon();
  }
}

PendingWaits& pending_waits(const asio::any_io_executor& ex) {
  return asio::use_service<PendingWaits>(asio::query(ex, asio::execution::context));
}

}  // namespace detail

std::shared_ptr<Runtime> Runtime::create(std::size_t workers, std::size_t blocking_threads) {
  return std::shared_ptr<Runtime>(new Runtime(workers, blocking_threads));
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : pools_(std::make_shared<Pools>(static_cast<int>(std::max<std::size_t>(workers, 1)))) {
  // The guards keep run() from returning while no handler is queued; shutdown() resets them.
  pools_->io_work.emplace(pools_->io.get_executor());
  pools_->blocking_work.emplace(pools_->blocking_io.get_executor());
  workers = std::max<std::size_t>(workers, 1);
  blocking_threads = std::max<std::size_t>(blocking_threads, 1);
  std::lock_guard<std::mutex> l(threads_mu_);
  for (std::size_t i = 0; i < workers; ++i) {
    // Each thread holds its own reference to the Pools, so a thread that detaches itself still
    // finds both contexts alive.
    threads_.emplace_back([pools = pools_, i] {
      run_pool(pools->io, "lumarelle-rt-" + std::to_string(i), ThreadKind::kWorker);
    });
  }
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    threads_.emplace_back([pools = pools_, i] {
      run_pool(pools->blocking_io, "lumarelle-blk-" + std::to_string(i), ThreadKind::kBlocking);
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(threads_mu_);
    threads.swap(threads_);
  }
  // An empty list means shutdown already ran, which makes a second call a no-op.
  if (threads.empty()) return;
  pools_->io_work.reset();
  pools_->blocking_work.reset();
  // stop() makes run() return even with handlers still queued; those are destroyed with the Pools.
  pools_->io.stop();
  pools_->blocking_io.stop();
  for (auto& t : threads) {
    // A thread cannot join itself (std::thread::join throws then), so the calling pool thread is
    // detached.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool Runtime::on_worker_thread() {
  return current_kind == ThreadKind::kWorker;
}

asio::any_io_executor Runtime::executor() {
  // Every call makes a new strand, so each spawned task gets its own serial line.
  return asio::make_strand(pools_->io);
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr e) {
    if (e) log_task_failure(e);
  });
}

bool Runtime::block_on_for(Task<void> task, Clock::duration limit) {
  // finish_within answers nullptr only when the limit ran out.
  return finish_within(std::move(task), limit) != nullptr;
}

Task<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Index 0 means the task won the race; `||` then cancels the sleep, or the task when the sleep
  // wins.
  auto r = co_await (std::move(task) || sleep(limit));
  co_return r.index() == 0;
}

}  // namespace lumarelle::runtime
