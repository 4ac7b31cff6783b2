/*
 * An HTTP client over libcurl's multi interface. start() builds a Transfer and prepares its easy
 * handle on the caller's thread, then hands it through the guarded inbox to one I/O thread, which
 * adds it to the multi handle, drives every transfer, and collects each head and body through the
 * header and write callbacks. A shared atomic flag cancels a request on the thread's next pass;
 * curl_multi_wakeup cuts its wait short. The completion runs on the I/O thread, except when
 * preparation fails or the client is already stopping, when it runs on the caller's thread before
 * start() returns. The destructor sets the stop flag and joins; transfers still pending complete
 * with the shut-down error.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/guarded.h"
#include "platform/url/url.h"

namespace lumarelle::http {
namespace {

constexpr const char* kShutDownText = "HTTP client shut down";
constexpr const char* kCancelledText = "request cancelled";

// Folds ASCII letters only, which is enough for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Trailing CR and LF are trimmed as well, since the header lines libcurl hands over end with CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header line is sent as given; CR, LF or NUL would let a value start a header of its own.
bool header_text_ok(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// When curl_global_init fails, the exception leaves the once_flag unset, so the next Client tries
// again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

}  // namespace

Body Body::from(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The view is taken from the vector the shared pointer owns; moving the pointer afterwards does
  // not move the vector, so the view still points at its bytes.
  std::span<const uint8_t> view(owner->data(), owner->size());
  return Body(std::move(owner), view);
}

Body Body::from(std::string_view text) {
  return from(std::vector<uint8_t>(text.begin(), text.end()));
}

// The first header whose name matches regardless of case, or nullptr; the pointer refers into this
// Response's headers.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// One exchange in flight; owned by the I/O thread once handed over.
struct Transfer {
  Request request;
  Client::Completion done;
  std::shared_ptr<std::atomic<bool>> cancelled;  // set from any thread; may be null
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl writes its detailed message here through CURLOPT_ERRORBUFFER; the leading NUL means
  // none was written.
  char error[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool head_complete = false;  // a final (non-1xx) status line and all its headers arrived
  int status = 0;

  bool is_cancelled() const { return cancelled && cancelled->load(); }

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Replaces every sensitive header value inside `text`, and its credentials on their own
  // (what follows the scheme in "Bearer <token>").
  std::string scrub(std::string text) const {
    for (const auto& h : request.headers) {
      if (!h.sensitive) continue;
      // For "Bearer abc" the secrets are "Bearer abc" and "abc", so the token is also caught where
      // it appears without its scheme.
      std::string_view secrets[2] = {h.value, {}};
      if (size_t sp = h.value.find(' '); sp != std::string::npos) {
        secrets[1] = trim(std::string_view(h.value).substr(sp + 1));
      }
      for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
          text.replace(at, secret.size(), "[redacted]");
          // Skips the ten characters of "[redacted]", so a secret found inside the replacement
          // cannot be matched again without end.
          at += 10;
        }
      }
    }
    return text;
  }

  std::string error_text(CURLcode code) const {
    // libcurl's detailed message when it left one, otherwise the generic text for the code,
    // scrubbed either way.
    std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
    return scrub(std::move(text));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response head (after 100 Continue, for instance) replaces the previous one.
      t->headers.clear();
      t->head_complete = false;
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads up to three digits after the first space: "HTTP/1.1 204 No Content" gives 204.
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9';
             ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->status = code;
      }
      return n;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
      // A blank line ends a head; only a final status marks it complete, and after a 100 the next
      // status line starts a new head.
      if (t->status >= 200) t->head_complete = true;
      return n;
    }
    size_t colon = content.find(':');
    // A line with no colon is ignored.
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(trim(content.substr(0, colon))),
                            std::string(trim(content.substr(colon + 1))));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    // Returning the full count lets the transfer go on; any other count would make libcurl abort
    // it.
    return size * count;
  }

  // Sets up the easy handle; an error text when the request cannot be sent at all.
  Result<void> prepare() {
    // The address is read as a web address (as the rest of the program reads addresses) and
    // sent in its normal form; one that does not parse is not sent, with the parser's text.
    auto address = url::parse(request.url);
    if (!address) return Err(address.error());
    // The request is sent to the parsed address's normal form, not to the text as given.
    request.url = address->href();
    easy = curl_easy_init();
    if (easy == nullptr) return Err("could not create a transfer");
    for (const auto& h : request.headers) {
      if (h.name.empty() || !header_text_ok(h.name) || !header_text_ok(h.value) ||
          h.name.find(':') != std::string::npos) {
        // The name is put into the error only when it has no CR, LF or NUL itself.
        return Err("invalid header " + (header_text_ok(h.name) ? h.name : std::string("name")));
      }
    }
    const std::string& m = request.method;
    // POST, PATCH and PUT count as carrying a body even when it is empty; any other method does
    // when its body is not empty.
    bool has_body = m == "POST" || m == "PATCH" || m == "PUT" || !request.body.empty();
    bool has_content_type = false;
    for (const auto& h : request.headers) {
      if (iequals(h.name, "Content-Type")) has_content_type = true;
      // For libcurl, "Name;" sends the header with an empty value, while "Name:" would remove it.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      // libcurl keeps its own copy of the line, so this copy, which may hold a sensitive value, is
      // wiped once appended.
      std::fill(line.begin(), line.end(), '\0');
      if (next == nullptr) return Err("out of memory");
      header_list = next;
    }
    // No "Expect: 100-continue" round trip before large bodies, and no form content type
    // that the caller did not ask for.
    header_list = curl_slist_append(header_list, "Expect:");
    if (has_body && !has_content_type)
      header_list = curl_slist_append(header_list, "Content-Type:");
    if (header_list == nullptr) return Err("out of memory");

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // Redirects are not followed: a 3xx reaches the caller as a response of its own.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // CURLOPT_TIMEOUT_MS bounds the whole transfer, and libcurl treats 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (has_body) {
      // A non-null empty buffer with size 0 sends an empty body; a null CURLOPT_POSTFIELDS would
      // make libcurl read the body through a read callback instead.
      static const char kEmpty[1] = {0};
      auto bytes = request.body.bytes();
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data()));
      // PUT, PATCH and other methods with a body are sent as a POST with the method text replaced.
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      // A method without a body, such as DELETE, is sent under its own name.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    return {};
  }

  Result<Response> outcome(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Any status counts as a response, 4xx and 5xx included; only a transfer with no status line
    // is an error.
    if (code == CURLE_OK && status >= 100) {
      return Response{static_cast<int>(status), std::move(headers), std::move(body)};
    }
    if (code != CURLE_OK && head_complete) {
      // The head arrived but the body did not: the response stands, its body is an error.
      return Response{status != 0 ? static_cast<int>(status) : this->status, std::move(headers),
                      Err(error_text(code))};
    }
    // libcurl reported success but no status line was read.
    if (code == CURLE_OK) return Err("no HTTP response");
    return Err(error_text(code));
  }
};

struct Inbox {
  std::vector<std::unique_ptr<Transfer>> fresh;
  bool stopping = false;
};

struct Client::Impl {
  CURLM* multi = nullptr;
  Guarded<Inbox> inbox;  // requests handed over by callers, and the stop request
  std::thread thread;
  // Owned and touched by the I/O thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  static void finish(std::unique_ptr<Transfer> t, Result<Response> result) {
    Completion done = std::move(t->done);
    // The Transfer's memory, handles and header list are freed before the completion runs.
    t.reset();  // the body's owner and the easy handle go before the caller resumes
    done(std::move(result));
  }

  void run() {
    pthread_setname_np(pthread_self(), "lumarelle-http");
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      bool stopping;
      {
        auto in = inbox.lock();
        // The inbox is emptied under its lock; the work on the taken transfers happens outside it.
        fresh.swap(in->fresh);
        stopping = in->stopping;
      }
      if (stopping) {
        // Transfers that were still active are completed after the loop ends.
        for (auto& t : fresh)
          finish(std::move(t), Err(kShutDownText));
        break;
      }
      for (auto& t : fresh) {
        if (t->is_cancelled()) {
          finish(std::move(t), Err(kCancelledText));
          continue;
        }
        CURL* easy = t->easy;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          finish(std::move(t), Err("could not start the transfer"));
          continue;
        }
        active.emplace(easy, std::move(t));
      }
      // Cancellation is checked on every pass, so a cancelled transfer ends within one wait of the
      // flag being set.
      for (auto it = active.begin(); it != active.end();) {
        if (!it->second->is_cancelled()) {
          ++it;
          continue;
        }
        curl_multi_remove_handle(multi, it->first);
        std::unique_ptr<Transfer> t = std::move(it->second);
        it = active.erase(it);
        finish(std::move(t), Err(kCancelledText));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = active.find(easy);
        // The handle is taken off the multi handle before its Transfer, which owns it, is freed.
        curl_multi_remove_handle(multi, easy);
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        Result<Response> result = t->outcome(code);
        finish(std::move(t), std::move(result));
      }
      // Waits for socket activity, at most one second; start() and the canceller cut the wait
      // short through curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Only reached after the stop request; each transfer still running is removed and completed
    // with the shut-down error.
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      finish(std::move(t), Err(kShutDownText));
    }
    active.clear();
  }
};

Client::Client() : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw std::runtime_error("curl_multi_init failed");
  // The thread keeps a raw Impl pointer; the destructor joins it before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

std::shared_ptr<Client> Client::create() {
  return std::shared_ptr<Client>(new Client());
}

Client::~Client() {
  // The flag is set under the inbox lock, so a canceller that takes the lock afterwards sees it
  // and leaves the multi handle alone, and the join comes before curl_multi_cleanup.
  impl_->inbox.lock()->stopping = true;
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

void Client::Canceller::operator()(asio::cancellation_type_t type) const {
  if (type == asio::cancellation_type::none) return;
  // The I/O thread reads the flag on its next pass; the wake-up below makes that pass happen now.
  flag->store(true);
  // The multi handle lives until the I/O thread has stopped, which needs this lock first.
  auto in = impl->inbox.lock();
  if (!in->stopping) curl_multi_wakeup(impl->multi);
}

void Client::start(Request request, Completion done, std::shared_ptr<std::atomic<bool>> cancelled) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->cancelled = std::move(cancelled);
  // A request that cannot be prepared completes on the caller's thread, before start() returns.
  if (auto ready = t->prepare(); !ready) {
    Impl::finish(std::move(t), Err(ready.error()));
    return;
  }
  bool stopped = false;
  {
    auto in = impl_->inbox.lock();
    stopped = in->stopping;
    // Checking stopping and pushing under the same lock means no transfer enters the inbox after
    // the I/O thread has drained it for the last time.
    if (!stopped) in->fresh.push_back(std::move(t));
  }
  if (stopped) {
    Impl::finish(std::move(t), Err(kShutDownText));
    return;
  }
  // Wakes the I/O thread from curl_multi_poll so the new transfer starts without waiting for the
  // timeout.
  curl_multi_wakeup(impl_->multi);
}

asio::awaitable<Result<Response>> Client::send(Request request) {
  co_return co_await async_send(std::move(request), asio::use_awaitable);
}

Result<Response> Client::send_blocking(Request request) {
  std::promise<Result<Response>> promise;
  auto future = promise.get_future();
  start(std::move(request), [promise = std::move(promise)](Result<Response> r) mutable {
    promise.set_value(std::move(r));
  });
  // Blocks until the completion runs on the I/O thread; called from inside a completion, it would
  // wait for a thread that is blocked in it.
  return future.get();
}

}  // namespace lumarelle::http
