// The program's one HTTP(S) client, on libcurl's multi interface.
//
// One `Client` serves the whole program: every request goes through the same curl multi handle,
// so connections to a host are kept open and reused. A dedicated I/O thread ("lumarelle-http")
// drives all transfers; callers wait for a response without holding a thread: the coroutine
// form `send` suspends, and the completion is posted back to the awaiting coroutine's executor.
//
// Failures: a request that gets no complete response head (no connection, name resolution,
// TLS, time-out, an address that does not parse or that curl refuses) answers one error text. Once
// the status line and headers have arrived, the request answers a `Response`; if reading the body
// then fails (the connection breaks, the time limit runs out), `Response::body` holds the error
// text instead.
//
// Secrets: a header marked `sensitive` (the bearer authorization) is handed to curl and to
// nothing else. Verbose output and debug callbacks stay off, and every error text is scrubbed
// of sensitive values before it is returned.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace lumarelle::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged, printed or put into an error text
};

// A request body: a view of bytes together with whatever keeps them alive. The bytes are sent
// straight from this memory (no copy) and `owner` is held until the transfer has ended.
class Body {
 public:
  Body() = default;
  Body(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  // Takes over a buffer.
  static Body from(std::vector<uint8_t> bytes);
  static Body from(std::string_view text);

  std::span<const uint8_t> bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
};

// Inside a coroutine, build a Request as a named variable and move it into `send`: g++ 12
// mis-destroys brace-initialised aggregate temporaries that appear inside a co_await
// expression (`co_await client.send({"GET", url, {}, {}})` frees memory it does not own).
struct Request {
  std::string method;  // "GET", "HEAD", "POST", "PATCH", ...
  std::string url;     // absolute http:// or https:// address; sent in the URL parser's
                       // normal form, and not at all when it does not parse
  std::vector<Header> headers;
  Body body;  // sent with POST, PATCH and PUT (with its length as Content-Length)
  // Limit on the whole exchange: connecting, sending, and reading the full response body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values trimmed
  Result<std::string> body;  // the body text, or why it could not be read in full

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

class Client {
 public:
  // Called exactly once with the outcome of a request, on the I/O thread.
  using Completion = std::move_only_function<void(Result<Response>)>;

  // Starts the I/O thread. Never fails except for resource exhaustion (throws then).
  static std::shared_ptr<Client> create();
  // Ends every transfer still in flight with an error and joins the I/O thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and completes with the response or the transport error text. The
  // completion handler runs on its associated executor (never on the I/O thread). When the
  // handler has a cancellation slot (awaitable operators, bind_cancellation_slot), a
  // cancellation ends the exchange at once with the text "request cancelled".
  template <asio::completion_token_for<void(Result<Response>)> Token>
  auto async_send(Request request, Token&& token) {
    return asio::async_initiate<Token, void(Result<Response>)>(
        [this](auto handler, Request req) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::shared_ptr<std::atomic<bool>> cancelled;
          if (slot.is_connected()) {
            cancelled = std::make_shared<std::atomic<bool>>(false);
            slot.template emplace<Canceller>(impl_, cancelled);
          }
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          start(
              std::move(req),
              [handler = std::move(handler), work = std::move(work)](Result<Response> r) mutable {
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                  auto done_slot = asio::get_associated_cancellation_slot(handler);
                  if (done_slot.is_connected()) done_slot.clear();
                  std::move(handler)(std::move(r));
                });
                work.reset();
              },
              std::move(cancelled));
        },
        token, std::move(request));
  }

  asio::awaitable<Result<Response>> send(Request request);

  // Blocks the calling thread until the exchange ends; for tools and tests. Must not be called
  // from a thread that an awaiting coroutine needs.
  Result<Response> send_blocking(Request request);

 private:
  struct Impl;

  // Bound to an awaiting operation's cancellation slot: marks the request cancelled and wakes
  // the I/O thread. Safe from any thread, also once the client is gone.
  struct Canceller {
    Canceller(std::shared_ptr<Impl> i, std::shared_ptr<std::atomic<bool>> f)
        : impl(std::move(i)), flag(std::move(f)) {}
    void operator()(asio::cancellation_type_t type) const;
    std::shared_ptr<Impl> impl;
    std::shared_ptr<std::atomic<bool>> flag;
  };

  Client();
  // Hands the request to the I/O thread; `done` is called exactly once, on the I/O thread.
  // Once `cancelled` is set, the I/O thread ends the transfer with "request cancelled".
  void start(Request request, Completion done,
             std::shared_ptr<std::atomic<bool>> cancelled = nullptr);

  std::shared_ptr<Impl> impl_;
};

}  // namespace lumarelle::http
