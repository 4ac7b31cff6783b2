// TusClient: the client side of the tus 1.0.0 resumable-upload protocol (core protocol and the
// creation extension) for uploading one local file to one upload resource.
//
// A file is sent in PATCHes of at most `chunk_size` bytes (5 MiB). The client creates the
// resource when the caller has none or the server no longer knows it, reports every newly
// created upload address through `on_created` so the caller can keep it across runs, always
// resumes at the offset the server reports, and retries interrupted PATCHes a bounded number
// of times with growing waits. It keeps nothing between calls and takes no lock; one client is
// used by one task at a time, while the HTTP client underneath is shared.
//
// All operations are coroutines on the caller's executor: requests and the waits between
// retries suspend the task, file reads are ordinary blocking reads of at most `chunk_size`.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/url/url.h"
#include "tus/tus_error.h"

namespace lumarelle {

class TusClient {
 public:
  // Ordered (key, value) pairs announced with a creation.
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  // Receives each newly created upload address; its outcome is not observed.
  using OnCreated = std::function<void(const std::string& location)>;

  static constexpr uint64_t kChunkSize = 5'242'880;
  // Limit on every exchange, from connecting until the response body has been read.
  static constexpr std::chrono::seconds kRequestTimeout{120};

  // `endpoint` is the creation address and must be an absolute URL; otherwise Refused with
  // status 0 and "bad endpoint: {parser message}".
  static TusResult<TusClient> make(std::shared_ptr<http::Client> client, std::string_view endpoint,
                                   std::optional<std::string> token);

  // The same client sending at most `n` bytes per PATCH (0 counts as 1).
  TusClient with_chunk_size(uint64_t n) const;

  // A request carrying what every request of the exchange carries: "Tus-Resumable", the time
  // limit and, with a token, the sensitive "Authorization: Bearer {token}".
  http::Request req(std::string method, std::string address) const;

  // POST to the endpoint: the new upload's absolute address.
  asio::awaitable<TusResult<std::string>> create(uint64_t length, Metadata metadata) const;
  // HEAD to the upload: its offset, or nullopt when the server does not know it (404, 410).
  asio::awaitable<TusResult<std::optional<uint64_t>>> offset(std::string location) const;
  // PATCH `bytes` at `offset`: the offset the server reports afterwards.
  asio::awaitable<TusResult<uint64_t>> patch(std::string location, uint64_t offset,
                                             http::Body bytes) const;

  // Uploads the regular file at `path`, resuming the upload at `location` when given. A new
  // upload is created instead when `location` is not an absolute http or https URL, when the
  // server no longer knows it (404, 410), or when it reports an offset beyond the file's size
  // (that resource holds other data). Gives up after `max_attempts` consecutive interrupted
  // PATCHes, waiting 400, 800, 1600, ... ms (at most 12.8 s) between them; the offset query
  // after an interruption resumes at the server's offset, and one beyond the size is Refused
  // ("server reported offset {} beyond the size {}"): such an upload is never a success.
  asio::awaitable<TusResult<void>> upload(std::filesystem::path path, Metadata metadata,
                                          std::optional<std::string> location,
                                          uint32_t max_attempts, OnCreated on_created) const;

  const url::Url& endpoint() const { return endpoint_; }
  uint64_t chunk_size() const { return chunk_size_; }

 private:
  TusClient(url::Url endpoint, std::optional<std::string> token,
            std::shared_ptr<http::Client> client)
      : endpoint_(std::move(endpoint)), token_(std::move(token)), client_(std::move(client)) {}

  url::Url endpoint_;  // creation address; base for a relative "Location"
  std::optional<std::string> token_;
  std::shared_ptr<http::Client> client_;
  uint64_t chunk_size_ = kChunkSize;
};

namespace tus {

// The "Upload-Metadata" value: "key base64(value)" pairs joined by ",".
std::string encode_metadata(const TusClient::Metadata& pairs);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64(std::string_view bytes);

}  // namespace tus
}  // namespace lumarelle
