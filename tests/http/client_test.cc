/*
 * Exercises the HTTP client against a scripted Node server that answers each method from a queue
 * set through /_script and records what it received at /_log. Each test scripts answers, then
 * sends through the client's coroutine or completion-token interface on an io_context it runs
 * itself. It then checks the Response, its separate body result or the error text, and often the
 * server log. Failures come in two layers: the outer Result fails when no response head arrives,
 * while a head followed by a failed body gives a Response whose body holds the error.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/node_server.h"

namespace lumarelle::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Marked values carry this text so each test can search error texts and the server log for it.
constexpr const char* kSecret = "s3cr3t-t0ken-value";

// Members are destroyed in reverse order, so client_ goes before the server it talks to; SetUp
// only checks that the server came up with a port.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0); }

  std::string url(const std::string& path) const { return server_.base_url() + path; }

  // Replaces the next answers of the scripted server.
  void script(const json& answers) {
    // Answers are keyed by method, each a list used in order, and the server acknowledges with
    // 204; a failed ASSERT here returns from this helper only, not from the calling test.
    auto r = client_->send_blocking({"POST",
                                     url("/_script"),
                                     {{"Content-Type", "application/json"}},
                                     Body::from(answers.dump())});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->status, 204);
  }

  json log() {
    // A missing body parses as an empty array, so the caller's size checks fail instead of the
    // parse throwing.
    auto r = client_->send_blocking({"GET", url("/_log"), {}, {}});
    EXPECT_TRUE(r.has_value() && r->body.has_value());
    return json::parse(r->body.value_or("[]"));
  }

  // Runs `send` from a coroutine on a fresh single-threaded io_context.
  Result<Response> send_async(Request request) {
    // A fresh context per call means the client must keep its connection usable across contexts,
    // which ReusesOneConnectionForSuccessiveRequests relies on; run returns only when no work is
    // left, after the coroutine has stored its result in out.
    asio::io_context ctx;
    std::optional<Result<Response>> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out = co_await client_->send(std::move(request)); },
        asio::detached);
    ctx.run();
    return std::move(*out);
  }

  // Declared before client_, so it is destroyed after the client.
  testing::NodeServer server_{"tus_scripted.mjs"};
  std::shared_ptr<Client> client_ = Client::create();
};

// Header lookup ignores case and trims surrounding spaces, so "  a value  " reads as "a value"; an
// absent name gives nullptr.
TEST_F(HttpClientTest, AnswersStatusHeadersAndBody) {
  script(
      {{"GET", {{{"status", 202}, {"headers", {{"X-Thing", "  a value  "}}}, {"body", "hello"}}}}});
  auto r = send_async({"GET", url("/any"), {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 202);
  ASSERT_NE(r->header("x-THING"), nullptr);
  EXPECT_EQ(*r->header("x-THING"), "a value");
  EXPECT_EQ(r->header("Missing"), nullptr);
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(*r->body, "hello");
}

TEST_F(HttpClientTest, SendsMethodsHeadersAndBodies) {
  // 3 MiB plus 7 bytes, so the size is not a round number; i * 31 wraps modulo 256 to vary the
  // bytes.
  std::vector<uint8_t> bytes(3 * 1024 * 1024 + 7);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 31);
  // A request with no body still goes out with content-length 0 and neither content-type nor
  // expect, as log entry 0 shows.
  auto post = send_async({"POST", url("/v1/uploads"), {{"Upload-Length", "12"}}, {}});
  ASSERT_TRUE(post.has_value()) << post.error();
  EXPECT_EQ(post->status, 201);
  // The third Header field marks the value sensitive; it is still sent verbatim, as log entry 1
  // shows.
  auto patch = send_async({"PATCH",
                           url("/v1/uploads/u1"),
                           {{"Upload-Offset", "0"},
                            {"Content-Type", "application/offset+octet-stream"},
                            {"Authorization", std::string("Bearer ") + kSecret, true}},
                           Body::from(bytes)});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->status, 204);
  // The scripted server reports the received length as Upload-Offset, so this checks that all
  // 3145735 bytes arrived.
  EXPECT_EQ(*patch->header("Upload-Offset"), std::to_string(bytes.size()));
  auto head = send_async({"HEAD", url("/v1/uploads/u1"), {}, {}});
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);

  json l = log();
  // Three entries in request order: the /_script and /_log calls are not among them.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["method"], "POST");
  EXPECT_EQ(l[0]["headers"]["content-length"], "0");
  EXPECT_FALSE(l[0]["headers"].contains("content-type"));
  EXPECT_FALSE(l[0]["headers"].contains("expect"));
  EXPECT_EQ(l[1]["method"], "PATCH");
  EXPECT_EQ(l[1]["length"], bytes.size());
  EXPECT_EQ(l[1]["headers"]["authorization"], std::string("Bearer ") + kSecret);
  EXPECT_EQ(l[1]["headers"]["content-type"], "application/offset+octet-stream");
  EXPECT_EQ(l[2]["method"], "HEAD");
}

TEST_F(HttpClientTest, ReusesOneConnectionForSuccessiveRequests) {
  // Each call runs on its own io_context, yet every logged entry must carry the same connection id
  // as the first.
  for (const char* method : {"POST", "HEAD", "GET", "PATCH", "GET"}) {
    auto r = send_async({method, url("/v1/uploads"), {}, {}});
    ASSERT_TRUE(r.has_value()) << method << ": " << r.error();
  }
  json l = log();
  ASSERT_EQ(l.size(), 5u);
  for (const auto& e : l)
    EXPECT_EQ(e["conn"], l[0]["conn"]) << e.dump();
}

TEST_F(HttpClientTest, TimeLimitCoversReadingTheBody) {
  // slowBody delays the body after the head, by 20 s per the comment below, well past the 500 ms
  // limit given as the fifth Request field.
  script({{"GET", {{{"slowBody", 20000}, {"body", "late"}}}}});
  auto started = std::chrono::steady_clock::now();
  auto r = send_async({"GET", url("/slow"), {}, {}, 500ms});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << r.error();  // the head arrived in time
  EXPECT_EQ(r->status, 200);
  // The limit expired while the body was being read, so the failure sits in body, not in the outer
  // result.
  ASSERT_FALSE(r->body.has_value());
  EXPECT_FALSE(r->body.error().empty());
  EXPECT_LT(took, 10s);  // the body would take 20 s
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  // With hang the server never answers and only the 400 ms limit ends the exchange; the 350 ms
  // lower bound allows for timer slack while catching a limit that fires early.
  script({{"POST", {{{"hang", true}}}}});
  auto started = std::chrono::steady_clock::now();
  auto r = send_async({"POST", url("/never"), {}, Body::from("x"), 400ms});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 10s);
}

TEST_F(HttpClientTest, ResetMidRequestIsOneErrorText) {
  // Sticky: curl sends a request again, once, when a reused connection turns out closed.
  script({{"PATCH", {{{"reset", true}, {"sticky", true}}}}});
  // 5 MiB of the byte 7, so the reset can arrive while the body is still being sent.
  std::vector<uint8_t> bytes(5 * 1024 * 1024, 7);
  auto r = send_async({"PATCH", url("/v1/uploads/x"), {}, Body::from(bytes)});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(HttpClientTest, BodyThatBreaksOffIsObservable) {
  // The head with status 500 arrives and then the body breaks off; that is reported in body while
  // the status stays readable.
  script({{"POST", {{{"status", 500}, {"brokenBody", true}}}}});
  auto r = send_async({"POST", url("/broken"), {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 500);
  ASSERT_FALSE(r->body.has_value());
  EXPECT_FALSE(r->body.error().empty());
}

TEST_F(HttpClientTest, SensitiveValueNeverAppearsInErrorTexts) {
  // Both headers carry kSecret and are marked sensitive; X-Key carries the bare value, so it is
  // searched for even without the Bearer prefix.
  Header auth{"Authorization", std::string("Bearer ") + kSecret, true};
  Header odd{"X-Key", kSecret, true};
  struct Case {
    const char* name;
    json answers;
    std::string url;
    Header extra;
    std::chrono::milliseconds timeout;
  };
  // One case per way a request can fail: time-out, reset, broken body, refused connection,
  // unresolvable host, unsupported scheme; port 1 on loopback is expected to refuse and names
  // under .invalid do not resolve.
  std::vector<Case> cases = {
      {"timeout", {{"PATCH", {{{"hang", true}}}}}, url("/a"), auth, 300ms},
      {"reset", {{"PATCH", {{{"reset", true}, {"sticky", true}}}}}, url("/b"), auth, 5000ms},
      {"broken body",
       {{"PATCH", {{{"status", 502}, {"brokenBody", true}}}}},
       url("/c"),
       auth,
       5000ms},
      {"refused connection", json::object(), "http://127.0.0.1:1/", auth, 5000ms},
      // The value inside the address: curl names the host in its error text.
      {"value in the address", json::object(), std::string("http://") + kSecret + ".invalid/", odd,
       5000ms},
      {"token in the address", json::object(), std::string("http://") + kSecret + ".invalid/", auth,
       5000ms},
      {"bad scheme", json::object(), std::string("ftp://127.0.0.1/") + kSecret, odd, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty answers object skips scripting, for cases that never reach the server.
    if (!c.answers.empty()) script(c.answers);
    auto r = send_async({"PATCH", c.url, {c.extra}, Body::from("data"), c.timeout});
    // Takes the outer error, or the body error when a response arrived; a success with a body
    // leaves text empty, which fails the next check.
    std::string text = r.has_value() ? (r->body.has_value() ? "" : r->body.error()) : r.error();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, HeaderThatWouldSplitTheRequestIsNotSent) {
  // The CR LF inside the value would start a new header line; the request must fail before
  // anything reaches the server, so the log stays empty, and its error text must not contain
  // kSecret.
  auto r = send_async({"POST",
                       url("/x"),
                       {{"Authorization", std::string("Bearer a\r\nX-Evil: 1") + kSecret, true}},
                       {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find(kSecret), std::string::npos);
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, AddressIsSentInTheUrlParsersNormalForm) {
  // host is host:port from the base URL, used to spell the same server's address in other ways.
  const std::string host = server_.base_url().substr(std::string("http://").size());
  struct Case {
    std::string address;
    std::string path;  // as the server sees it
  };
  // Each address is rewritten before sending: spaces become %20, tab and newline are dropped, dot
  // segments resolve (/p/./q/../r to /p/r), the scheme is read regardless of case, and backslashes
  // act as slashes.
  const std::vector<Case> cases = {
      {url("/a b/c?x=1 2"), "/a%20b/c?x=1%202"},
      {url("/x\ty\n"), "/xy"},
      {url("/p/./q/../r"), "/p/r"},
      {"HTTP://" + host + "/Up", "/Up"},
      {"http:\\\\" + host + "\\b\\c", "/b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = send_async({"GET", c.address, {}, {}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    // The log grows by one per case, so its last entry is this request.
    json l = log();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back()["path"], c.path);
  }
}

TEST_F(HttpClientTest, AddressThatDoesNotParseIsNotSent) {
  struct Case {
    std::string address;
    std::string error;  // the URL parser's text
  };
  // The expected texts are the parser's own messages and must match exactly; 99999 is above the
  // largest port, 65535, and the empty log after the loop shows none of these requests was sent.
  const std::vector<Case> cases = {
      {"/v1/uploads", "relative URL without a base"},
      {"http://[fe80::1%25lo]:1/x", "invalid IPv6 address"},
      {"http://127.0.0.1:99999/x", "invalid port number"},
      {"http://exa mple.com/x", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = send_async({"POST", c.address, {}, Body::from("x")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, WaitingRequestDoesNotHoldTheThread) {
  // One thread runs both coroutines: the quick request finishes while the slow one waits.
  script({{"GET", {{{"slowBody", 800}, {"body", "slow"}}}}});
  asio::io_context ctx;
  std::vector<std::string> order;
  // The slow request starts first but its body takes 800 ms, so while it waits on the same thread
  // the quick POST completes and records its status first.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Request slow{"GET", url("/slow"), {}, {}};
        auto r = co_await client_->send(std::move(slow));
        order.push_back(r && r->body ? *r->body : "error");
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Request quick{"POST", url("/quick"), {}, {}};
        auto r = co_await client_->send(std::move(quick));
        order.push_back(r ? std::to_string(r->status) : "error");
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<std::string>{"201", ".slow"}));
}

TEST_F(HttpClientTest, ClientShutDownEndsRequestsInFlight) {
  // With hang and no time limit set the request never completes on its own, so after 300 ms out is
  // still empty.
  script({{"POST", {{{"hang", true}}}}});
  asio::io_context ctx;
  std::optional<Result<Response>> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Request hang{"POST", url("/h"), {}, {}};
        out = co_await client_->send(std::move(hang));
      },
      asio::detached);
  ctx.run_for(300ms);
  EXPECT_FALSE(out.has_value());
  // Dropping the fixture's pointer shuts the client down; the pending send must then complete with
  // the text checked below.
  client_.reset();
  // restart readies the context for another run after run_for returned, so the completion can be
  // processed.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error(), "HTTP client shut down");
}

TEST_F(HttpClientTest, CancellationEndsTheExchangeAtOnce) {
  // sticky keeps the hang in place for both exchanges in this test.
  script({{"POST", {{{"hang", true}, {"sticky", true}}}}});
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<Result<Response>> out;
  // The handler runs on ctx, which the request keeps busy until it completes.
  client_->async_send(
      {"POST", url("/h"), {}, {}},
      asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(ctx, [&](Result<Response> r) {
                                     out = std::move(r);
                                   })));
  asio::steady_timer timer(ctx, 200ms);
  // Terminal cancellation after 200 ms; the 5 s bound below shows ctx.run did not wait for the
  // server.
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error(), "request cancelled");

  // A time limit built from awaitable operators does not wait for the request's own limit.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx2;
  bool timed_out = false;
  asio::co_spawn(
      ctx2,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 200ms);
        Request hang{"POST", url("/h"), {}, {}};
        // || races the send against the timer and cancels the one that loses; index 1 of the
        // result variant means the timer finished first.
        auto first =
            co_await (client_->send(std::move(hang)) || limit.async_wait(asio::use_awaitable));
        timed_out = first.index() == 1;
      },
      asio::detached);
  started = std::chrono::steady_clock::now();
  ctx2.run();
  EXPECT_TRUE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace lumarelle::http
