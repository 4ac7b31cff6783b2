// The live chunk upload: one HTTP POST of a queued chunk's WAV file while the meeting runs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/http/client.h"

namespace lumarelle {

// Why one live chunk upload failed.
class PostError {
 public:
  // 409: the meeting is over; the server takes no more live audio for it.
  struct MeetingEnded {};
  // 401 or 403.
  struct Unauthorized {};
  // No answer (transport failure, time-out, unparsable address), or 429 / 500..599.
  struct Transient {
    std::string text;
  };
  // Any other answer outside 200..299.
  struct Rejected {
    uint16_t status = 0;
    std::string message;
  };
  using Kind = std::variant<MeetingEnded, Unauthorized, Transient, Rejected>;

  // Implicit from each kind.
  template <class K>
  requires std::is_constructible_v<Kind, K> PostError(K kind)
      : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K& as() const {
    return std::get<K>(kind_);
  }

  friend bool operator==(const PostError& a, const PostError& b);

 private:
  Kind kind_;
};

namespace engine {

// The API base address without its trailing "/" characters: the form the meeting's metadata
// stores and every upload address starts with.
std::string api_base(std::string_view api_url);

// The request address: api_base(`api_url`), then
// "/v1/meetings/{meeting_id}/audio?offsetMs={offset_ms}", and "&sources={labels}" only when
// the labels are non-empty and made of "b", "m", "s" and "-" alone.
std::string chunk_url(const std::string& api_url, const std::string& meeting_id, uint64_t offset_ms,
                      const std::optional<std::string>& labels);

// The message taken from an error answer's body: the string under "detail" (or, without
// "detail", under "title") of a JSON object; otherwise the whole body.
std::string answer_message(const std::string& body);

// Classifies a status outside 200..299 with the answer's body.
PostError classify_answer(uint16_t status, const std::string& body);

// POSTs `body` (a chunk's WAV file as stored) with a 60-second limit on the whole request.
// Answers success or the classified failure.
asio::awaitable<std::expected<void, PostError>> post_chunk(
    std::shared_ptr<http::Client> client, std::string api_url, std::string meeting_id,
    uint64_t offset_ms, std::optional<std::string> labels, std::optional<std::string> token,
    std::vector<uint8_t> body);

}  // namespace engine
}  // namespace lumarelle
