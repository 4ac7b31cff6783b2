/*
 * Builds the upload address for one audio chunk, sends it as a single POST and turns the answer
 * into success or a PostError. post_chunk puts together the address from chunk_url, a WAV content
 * type, an optional bearer header and the stored bytes, then awaits the client. A missing answer
 * becomes Transient. A status outside 200..299 goes to classify_answer, which takes its message
 * from the body through answer_message.
 */
#include "engine/post.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

namespace lumarelle {

// Two errors are equal when they hold the same kind: Transient compares its text, Rejected
// compares status and message, and the two empty kinds are equal by kind alone.
bool operator==(const PostError& a, const PostError& b) {
  // Checking the index first guarantees that the std::get on b below finds the same alternative.
  if (a.kind_.index() != b.kind_.index()) return false;
  if (auto* t = std::get_if<PostError::Transient>(&a.kind_)) {
    return t->text == std::get<PostError::Transient>(b.kind_).text;
  }
  if (auto* r = std::get_if<PostError::Rejected>(&a.kind_)) {
    const auto& o = std::get<PostError::Rejected>(b.kind_);
    return r->status == o.status && r->message == o.message;
  }
  return true;
}

namespace engine {

namespace {

constexpr std::chrono::seconds kPostTimeout{60};

// Example: "bm-s" qualifies, while "" or "bx" do not, and then no sources parameter is added.
bool labels_qualify(const std::optional<std::string>& labels) {
  if (!labels || labels->empty()) return false;
  for (char c : *labels) {
    if (c != 'b' && c != 'm' && c != 's' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string api_base(std::string_view api_url) {
  while (api_url.ends_with('/'))
    api_url.remove_suffix(1);
  return std::string(api_url);
}

std::string chunk_url(const std::string& api_url, const std::string& meeting_id, uint64_t offset_ms,
                      const std::optional<std::string>& labels) {
  std::string url = api_base(api_url) + "/v1/meetings/" + meeting_id +
                    "/audio?offsetMs=" + std::to_string(offset_ms);
  if (labels_qualify(labels)) url += "&sources=" + *labels;
  return url;
}

std::string answer_message(const std::string& body) {
  // A body that fails to parse yields a discarded value, which is not an object, so the whole body
  // is returned.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return body;
  // "detail" is tried before "title", and the first key present decides. If its value is not a
  // string, the whole body comes back and "title" is never looked at.
  for (const char* key : {"detail", "title"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    return it->is_string() ? it->get<std::string>() : body;
  }
  return body;
}

PostError classify_answer(uint16_t status, const std::string& body) {
  // These cases are decided by status alone, without reading the body.
  if (status == 401 || status == 403) return PostError::Unauthorized{};
  if (status == 409) return PostError::MeetingEnded{};
  std::string message = answer_message(body);
  // A redirect is not a verdict on the chunk: the HTTP client follows none (the bearer token must
  // not travel to another address), so the chunk stays queued and is retried like an outage
  // instead of being deleted as refused.
  if (status == 429 || (status >= 500 && status <= 599) || (status >= 300 && status <= 399)) {
    return PostError::Transient{"HTTP " + std::to_string(status) + " " + message};
  }
  // Example: 404 with body {"title":"no meeting"} gives Rejected{404, "no meeting"}, and 503 with
  // {"detail":"down"} gives Transient "HTTP 503 down".
  return PostError::Rejected{status, std::move(message)};
}

asio::awaitable<std::expected<void, PostError>> post_chunk(
    std::shared_ptr<http::Client> client, std::string api_url, std::string meeting_id,
    uint64_t offset_ms, std::optional<std::string> labels, std::optional<std::string> token,
    std::vector<uint8_t> body) {
  http::Request request;
  request.method = "POST";
  request.url = chunk_url(api_url, meeting_id, offset_ms, labels);
  request.headers.push_back({"Content-Type", "audio/wav", false});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token, true});
  request.body = http::Body::from(std::move(body));
  request.timeout = kPostTimeout;

  Result<http::Response> answer = co_await client->send(std::move(request));
  // No status at all, such as a transport failure or time-out, is retried like an outage, carrying
  // the client's error text.
  if (!answer) co_return std::unexpected(PostError(PostError::Transient{answer.error()}));
  const int status = answer->status;
  if (status >= 200 && status <= 299) co_return std::expected<void, PostError>();
  // An answer without a body is classified with an empty string, which answer_message returns
  // unchanged.
  std::string text = answer->body ? *answer->body : std::string();
  co_return std::unexpected(classify_answer(static_cast<uint16_t>(status), text));
}

}  // namespace engine
}  // namespace lumarelle
