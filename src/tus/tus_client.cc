/*
 * Implements the tus 1.0.0 client: three single requests, and the resumable upload built on them.
 * req gives every request its shared headers and time limit. create, offset and patch each send
 * one request and turn the answer into a value or a TusError through tus::classify and
 * tus::transport. upload opens and sizes the file, resumes a known upload found through offset or
 * makes a new one with create, and then loops over patch, reading one chunk per request into one
 * shared buffer. After an Interrupted PATCH, it waits, asks for the server's offset again and
 * resumes there.
 */
#include "tus/tus_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

namespace lumarelle {
namespace {

// Every byte from 0x20 to 0x7E, or a tab.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// A usable "Upload-Offset": optionally one "+", then one or more decimal digits, nothing else,
// at most 18446744073709551615.
std::optional<uint64_t> usable_offset(const std::string* value) {
  // A missing header, and one with control or non-ASCII bytes, both count as unusable.
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Stops before n * 10 + d overflows. With "18446744073709551615", the last step has n =
    // 1844674407370955161, d = 5 and (max - 5) / 10 = 1844674407370955161, so it passes; a final
    // digit of 6 gives 1844674407370955160 and returns nullopt.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string body_or_empty(http::Response& response) {
  // The body is moved out of the response, so it must not be read again afterwards; an absent body
  // gives an empty string.
  return response.body.has_value() ? std::move(*response.body) : std::string();
}

std::string system_error_text(int err) {
  return std::strerror(err);
}

// Whether a saved upload address can be queried at all: an absolute http or https URL.
bool is_usable_location(std::string_view location) {
  auto parsed = url::parse(location);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// Closes the file on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A negative descriptor, such as the one from a failed open, is never closed.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `n` bytes at `offset`; the system's error text otherwise.
Result<void> read_at(int fd, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked, so the loop goes on from offset + done; EINTR
    // retries without counting anything.
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(system_error_text(errno));
    }
    // Zero means the file ended before n bytes were read, for example when it shrank after its
    // size was taken.
    if (got == 0) return Err("failed to fill whole buffer");
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

TusResult<TusClient> TusClient::make(std::shared_ptr<http::Client> client,
                                     std::string_view endpoint, std::optional<std::string> token) {
  auto parsed = url::parse(endpoint);
  // Status 0 marks the failure as local: nothing was sent.
  if (!parsed) return std::unexpected(TusError::Refused{0, "bad endpoint: " + parsed.error()});
  return TusClient(std::move(*parsed), std::move(token), std::move(client));
}

TusClient TusClient::with_chunk_size(uint64_t n) const {
  TusClient copy = *this;
  // Works on a copy, so the original keeps its chunk size; 0 becomes 1 so that each PATCH carries
  // at least one byte.
  copy.chunk_size_ = std::max<uint64_t>(n, 1);
  return copy;
}

http::Request TusClient::req(std::string method, std::string address) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(address);
  r.timeout = kRequestTimeout;
  r.headers.push_back({"Tus-Resumable", "1.0.0", false});
  if (token_) r.headers.push_back({"Authorization", "Bearer " + *token_, true});
  return r;
}

asio::awaitable<TusResult<std::string>> TusClient::create(uint64_t length,
                                                          Metadata metadata) const {
  http::Request request = req("POST", endpoint_.href());
  request.headers.push_back({"Upload-Length", std::to_string(length), false});
  request.headers.push_back({"Upload-Metadata", tus::encode_metadata(metadata), false});
  // The creation request has no body, so its length is stated as 0.
  request.headers.push_back({"Content-Length", "0", false});
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(tus::transport(answer.error()));
  if (answer->status == 201) {
    const std::string* location = answer->header("Location");
    if (location == nullptr || !visible_ascii(*location)) {
      co_return std::unexpected(TusError::Interrupted{"201 without Location"});
    }
    auto resolved = url::parse(*location, &endpoint_);
    if (!resolved)
      co_return std::unexpected(TusError::Interrupted{"bad Location: " + resolved.error()});
    co_return resolved->href();
  }
  // Any other status, including other 2xx codes, goes to classify with the answer's body.
  co_return std::unexpected(
      tus::classify(static_cast<uint16_t>(answer->status), body_or_empty(*answer)));
}

asio::awaitable<TusResult<std::optional<uint64_t>>> TusClient::offset(std::string location) const {
  auto target = url::parse(location);
  if (!target) co_return std::unexpected(TusError::Refused{0, target.error()});
  http::Request request = req("HEAD", target->href());
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(tus::transport(answer.error()));
  int status = answer->status;
  if (status == 200 || status == 204) {
    auto offset = usable_offset(answer->header("Upload-Offset"));
    if (!offset) co_return std::unexpected(TusError::Interrupted{"HEAD without Upload-Offset"});
    co_return std::optional<uint64_t>(*offset);
  }
  // 404 and 410 are not errors: the empty optional tells upload that the resource is gone.
  if (status == 404 || status == 410) co_return std::optional<uint64_t>();
  // A HEAD answer carries no body, so the classification gets an empty one.
  co_return std::unexpected(tus::classify(static_cast<uint16_t>(status), std::string()));
}

asio::awaitable<TusResult<uint64_t>> TusClient::patch(std::string location, uint64_t offset,
                                                      http::Body bytes) const {
  auto target = url::parse(location);
  if (!target) co_return std::unexpected(TusError::Refused{0, target.error()});
  http::Request request = req("PATCH", target->href());
  request.headers.push_back({"Content-Type", "application/offset+octet-stream", false});
  request.headers.push_back({"Upload-Offset", std::to_string(offset), false});
  request.body = std::move(bytes);
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(tus::transport(answer.error()));
  int status = answer->status;
  if (status == 200 || status == 204) {
    auto reported = usable_offset(answer->header("Upload-Offset"));
    if (!reported) co_return std::unexpected(TusError::Interrupted{"PATCH without Upload-Offset"});
    co_return *reported;
  }
  // A 409 becomes Interrupted, so upload's retry path asks for the server's offset and resumes
  // there.
  if (status == 409) co_return std::unexpected(TusError::Interrupted{"offset mismatch (409)"});
  co_return std::unexpected(tus::classify(static_cast<uint16_t>(status), body_or_empty(*answer)));
}

asio::awaitable<TusResult<void>> TusClient::upload(std::filesystem::path path, Metadata metadata,
                                                   std::optional<std::string> location,
                                                   uint32_t max_attempts,
                                                   OnCreated on_created) const {
  // Opened as the queue opens its files: without blocking (a FIFO would wait for a writer) and
  // without following a link (its target is not the queue's file). Only a regular file has a
  // size to send.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0) {
    const int err = errno;  // before the text is built: allocating may change errno
    // ELOOP is what O_NOFOLLOW gives for a symbolic link at `path`, and it is reported as not a
    // regular file.
    const std::string why = err == ELOOP ? "not a regular file" : system_error_text(err);
    co_return std::unexpected(TusError::Refused{0, "read " + path.string() + ": " + why});
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    co_return std::unexpected(TusError::Refused{0, system_error_text(errno)});
  }
  if (!S_ISREG(info.st_mode)) {
    co_return std::unexpected(
        TusError::Refused{0, "read " + path.string() + ": not a regular file"});
  }
  const uint64_t total = static_cast<uint64_t>(info.st_size);

  // Find the resource and where to start: the server's offset for a known upload, else a new
  // upload from 0. A saved address that is no usable http(s) URL could never be queried, and
  // one at which the server holds more than the whole file holds other data: neither is this
  // file's upload, so a new one is created for it.
  std::string at;
  uint64_t offset = 0;
  std::optional<uint64_t> known;
  // Any error from this query, Interrupted included, ends the upload before anything is created.
  // An unknown resource (nullopt) or an offset above `total` leaves `known` empty.
  if (location && is_usable_location(*location)) {
    auto queried = co_await this->offset(*location);
    if (!queried) co_return std::unexpected(std::move(queried.error()));
    if (*queried && **queried <= total) known = *queried;
  }
  if (known) {
    at = *location;
    offset = *known;
  } else {
    auto created = co_await create(total, metadata);
    if (!created) co_return std::unexpected(std::move(created.error()));
    at = std::move(*created);
    // Called before any byte is sent, so the address can be kept even when the upload then fails.
    if (on_created) on_created(at);
  }

  // One buffer for the whole upload; each PATCH sends its first n bytes without a copy, and
  // the buffer is refilled only after the request has ended.
  auto buffer = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(chunk_size_));
  uint32_t attempts = 0;
  while (offset < total) {
    // With the default 5 MiB chunk, a 12 MiB file goes as 5, 5 and 2 MiB, unless the server
    // reports less than was sent.
    const uint64_t n = std::min(total - offset, chunk_size_);
    if (auto read = read_at(file.get(), offset, buffer->data(), static_cast<size_t>(n)); !read) {
      co_return std::unexpected(TusError::Refused{0, read.error()});
    }
    http::Body piece(buffer, std::span<const uint8_t>(buffer->data(), static_cast<size_t>(n)));
    auto accepted = co_await patch(at, offset, std::move(piece));
    if (accepted) {
      const uint64_t m = *accepted;
      // The server must advance and stay within the file: an offset at or behind the one sent, or
      // past `total`, is Refused and ends the upload.
      if (m <= offset || m > total) {
        co_return std::unexpected(TusError::Refused{
            0, "server reported offset " + std::to_string(m) + " after " + std::to_string(offset)});
      }
      offset = m;
      // Only consecutive interruptions count: each accepted PATCH resets the counter.
      attempts = 0;
      continue;
    }
    const auto* interrupted = accepted.error().get<TusError::Interrupted>();
    if (interrupted == nullptr) co_return std::unexpected(std::move(accepted.error()));
    ++attempts;
    // With max_attempts of 0 or 1, the first interruption already ends the upload.
    if (attempts >= max_attempts) co_return std::unexpected(std::move(accepted.error()));

    const uint32_t k = std::min<uint32_t>(attempts, 6);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The wait is 200 ms shifted by k: attempt 1 waits 400 ms, attempt 3 waits 1600 ms, and from
    // attempt 6 on each wait is 12800 ms.
    timer.expires_after(std::chrono::milliseconds(200) * (uint64_t{1} << k));
    co_await timer.async_wait(asio::use_awaitable);  // cancellation ends the upload here

    // The server's offset after the failure decides where to resume, since part of the failed
    // chunk may have arrived.
    auto queried = co_await this->offset(at);
    if (queried) {
      if (!*queried)
        co_return std::unexpected(TusError::Interrupted{"upload expired on the server"});
      // Beyond the size the server cannot hold this file's bytes: never a completed upload.
      if (**queried > total) {
        co_return std::unexpected(
            TusError::Refused{0, "server reported offset " + std::to_string(**queried) +
                                     " beyond the size " + std::to_string(total)});
      }
      offset = **queried;
    } else if (!queried.error().is<TusError::Interrupted>()) {
      co_return std::unexpected(std::move(queried.error()));
    }
  }
  co_return TusResult<void>();
}

namespace tus {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters are reserved per started group of three bytes: 2 input bytes reserve 4,
  // and 4 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A tail of one or two bytes is padded to four characters: "M" gives "TQ==", and "Ma" gives
  // "TWE=".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode_metadata(const TusClient::Metadata& pairs) {
  std::string out;
  // Pairs keep their order, keys are written as given and only values are encoded, so
  // {("filename", "a")} gives "filename YQ==".
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += pairs[i].first;
    out += ' ';
    out += base64(pairs[i].second);
  }
  return out;
}

}  // namespace tus
}  // namespace lumarelle
