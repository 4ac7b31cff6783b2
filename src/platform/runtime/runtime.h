// The async run time: worker threads that run coroutine tasks, a blocking pool, sleeps and
// time limits. Built on standalone Asio with C++20 coroutines (`asio::awaitable<T>`).
//
// Threads: `workers` threads named "lumarelle-rt-N" run every task and every completion; they
// may do short blocking work (file reads) but must not wait for long. `blocking_threads`
// threads named "lumarelle-blk-N" run the functions given to spawn_blocking(); a job that
// finds every one of them busy waits in a queue.
//
// Every task runs on its own strand, so a task and the operations it races with `||`
// (asio::experimental::awaitable_operators) never run on two threads at once; the signals in
// wake.h and oneshot.h and sleep() all honour per-operation cancellation.
//
// Typical use:
//   auto rt = runtime::Runtime::create(4, 8);
//   rt->spawn(drain(engine, id));                        // detached task
//   auto sources = co_await rt->spawn_blocking([&] { return open_devices(); });
//   co_await runtime::sleep(50ms);
//   rt->block_on_for(engine->stop(), 5s);               // main thread at exit
//
// g++ 12 note (a compiler fault, checked with 12.2): inside a co_await expression, a lambda
// that captures something with a destructor, a braced aggregate (`S{str}`) or an object built
// from such a lambda (`std::function([s] {...})`) is destroyed twice: the captured
// shared_ptr/string/future loses a reference it never had, and the heap is corrupted. Name it
// in its own statement and await the named value:
//   auto job = [path] { return read(path); };
//   auto bytes = co_await rt->spawn_blocking(std::move(job));
// rather than `co_await rt->spawn_blocking([path] {...})`; likewise
//   auto op = asio::async_initiate<...>([state](auto h) {...}, asio::use_awaitable);
//   co_await std::move(op);
// Lambdas capturing only references or nothing, plain prvalues (`f(std::string("x"))`) and
// asio's `||` operators are not affected.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumarelle::runtime {

using Clock = std::chrono::steady_clock;

// An `asio::awaitable<T>` on the run time's executor; every operation here returns one.
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
template <class T>
struct BlockState;
}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Starts `workers` task threads (at least 1) and `blocking_threads` blocking-pool threads
  // (at least 1). The threads run until shutdown() or the destruction of the last handle.
  static std::shared_ptr<Runtime> create(std::size_t workers, std::size_t blocking_threads);

  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand on the worker pool: one serial line of execution for one task.
  asio::any_io_executor executor();

  // Starts `task` as a detached task on its own strand. An exception that escapes the task is
  // written to the standard error stream and ends only that task. Callable from any thread.
  void spawn(Task<void> task);

  // Runs `f()` on the blocking pool and resumes the calling coroutine on its own executor with
  // the result (or rethrows what `f` threw). Cancellation does not interrupt `f`: a cancelled
  // wait still lasts until `f` returns.
  template <class F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F f);

  // Runs `task` on the run time and blocks the calling thread until it ends; rethrows what
  // the task threw. For threads outside the run time (the main thread) and for the blocking
  // pool; on a worker thread it throws std::logic_error instead of deadlocking.
  template <class T>
  T block_on(Task<T> task);

  // As block_on, but gives up after `limit`: the task then receives a terminal cancellation
  // (it ends at its next cancellable wait) and the answer is std::nullopt (false for a task
  // without a value). Nothing waits for the cancelled task.
  template <class T>
  requires(!std::is_void_v<T>) std::optional<T> block_on_for(Task<T> task, Clock::duration limit);
  bool block_on_for(Task<void> task, Clock::duration limit);

  // Stops both pools and joins their threads; a blocking job that runs is waited for. Tasks
  // still suspended are destroyed without resuming, with the Runtime. Called from one of the
  // run time's own threads, that thread is detached instead of joined (it keeps the pools
  // alive until it has left them). Idempotent; a task spawned afterwards never runs.
  void shutdown();

  // True on a worker thread (not the blocking pool) of any run time.
  static bool on_worker_thread();

 private:
  Runtime(std::size_t workers, std::size_t blocking_threads);

  // Runs `task` and waits up to `limit` for it: its finished state (an exception it threw is
  // rethrown), or nullptr after cancelling it when the limit passed.
  template <class T>
  std::shared_ptr<detail::BlockState<T>> finish_within(Task<T> task, Clock::duration limit);

  // The two pools, shared with their threads: a thread that has to detach itself at shutdown
  // (the last handle went away inside a task) keeps them alive until it leaves run().
  struct Pools {
    explicit Pools(int concurrency_hint) : io(concurrency_hint) {}
    asio::io_context io;           // tasks and completions
    asio::io_context blocking_io;  // spawn_blocking jobs
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work;
  };
  std::shared_ptr<Pools> pools_;
  std::mutex threads_mu_;             // guards threads_
  std::vector<std::thread> threads_;  // workers and blocking pool
};

// Suspends the calling task for `d` (a negative or zero duration still yields once).
Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Runs `task` with a time limit: its value, or std::nullopt when `limit` ran out first (the
// task then receives a cancellation and the limit waits until it has unwound; tasks built from
// this module's operations unwind at once).
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Task<T> task,
                                                                 Clock::duration limit);
// For a task without a value: true when it completed within `limit`.
Task<bool> with_timeout(Task<void> task, Clock::duration limit);

// Writes "[lumarelle-desktop] task failed: <what>" to the standard error stream.
void log_task_failure(std::exception_ptr e);

// ---------------------------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {

// What a blocking wait on a task shares with the task.
template <class T>
struct BlockState {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
  asio::cancellation_signal signal;  // emitted only on the task's strand

  void finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> l(mu);
    error = e;
    done = true;
    cv.notify_all();
  }
};

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<BlockState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T v = co_await std::move(task);
    std::lock_guard<std::mutex> l(state->mu);
    state->value.emplace(std::move(v));
  }
}

void check_not_worker(const char* what);

// The waits of this module that hold a task's handler outside the pools' queues (a WakeOne or
// WakeAll waiter, a one-shot receive). When the pools go away, their queued handlers are
// destroyed, and so are these: a task suspended on a signal is destroyed without resuming
// instead of being kept alive by a reference cycle through the signal it waits on.
class PendingWaits : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& owner);

  // Registers a wait; `abandon` destroys its handler without running it. Answers a ticket.
  std::uint64_t add(std::function<void()> abandon);
  // The wait ended normally.
  void remove(std::uint64_t ticket);

 private:
  void shutdown() override;

  std::mutex mu_;  // guards the two fields below
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waits_;
};

// The registry of the execution context behind `ex` (a strand of a Runtime's pool).
PendingWaits& pending_waits(const asio::any_io_executor& ex);

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  struct Outcome {
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto blocking_ex = pools_->blocking_io.get_executor();
  // Built in its own statement: see the note on g++ 12 at the top of this file.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [blocking_ex, outcome, fn = std::move(f)](auto handler) mutable {
        auto handler_ex = asio::get_associated_executor(handler, blocking_ex);
        auto work = asio::make_work_guard(handler_ex);
        asio::post(blocking_ex, [outcome, fn = std::move(fn), h = std::move(handler),
                                 work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              outcome->value.emplace(fn());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, std::move(h));
          work.reset();
        });
      },
      asio::use_awaitable);
  co_await std::move(op);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::check_not_worker("block_on");
  auto state = std::make_shared<detail::BlockState<T>>();
  asio::co_spawn(executor(), detail::store_result<T>(std::move(task), state),
                 [state](std::exception_ptr e) { state->finish(e); });
  std::unique_lock<std::mutex> l(state->mu);
  state->cv.wait(l, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

template <class T>
std::shared_ptr<detail::BlockState<T>> Runtime::finish_within(Task<T> task, Clock::duration limit) {
  detail::check_not_worker("block_on_for");
  auto state = std::make_shared<detail::BlockState<T>>();
  auto strand = executor();
  asio::co_spawn(strand, detail::store_result<T>(std::move(task), state),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) { state->finish(e); }));
  std::unique_lock<std::mutex> l(state->mu);
  if (!state->cv.wait_for(l, limit, [&] { return state->done; })) {
    l.unlock();
    asio::post(strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
    return nullptr;
  }
  if (state->error) std::rethrow_exception(state->error);
  return state;
}

template <class T>
requires(!std::is_void_v<T>) std::optional<T> Runtime::block_on_for(Task<T> task,
                                                                    Clock::duration limit) {
  auto state = finish_within(std::move(task), limit);
  if (state == nullptr) return std::nullopt;
  return std::move(*state->value);
}

template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Task<T> task,
                                                                 Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace lumarelle::runtime
