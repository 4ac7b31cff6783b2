// The live chunk upload's address and the classification of the server's answers.
#include <gtest/gtest.h>

#include "engine/post.h"

namespace lumarelle::engine {
namespace {

TEST(ChunkUrl, TrimsSlashesAndAddsOnlyPlainLabels) {
  struct Case {
    std::string api;
    uint64_t offset;
    std::optional<std::string> labels;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"http://h/api", 0, std::nullopt, "http://h/api/v1/meetings/m_1/audio?offsetMs=0"},
      {"http://h/api//", 6000, "", "http://h/api/v1/meetings/m_1/audio?offsetMs=6000"},
      {"http://h", 12000, "bms-", "http://h/v1/meetings/m_1/audio?offsetMs=12000&sources=bms-"},
      {"http://h", 1, "--", "http://h/v1/meetings/m_1/audio?offsetMs=1&sources=--"},
      {"http://h", 1, "bB", "http://h/v1/meetings/m_1/audio?offsetMs=1"},
      {"http://h", 1, "s\n", "http://h/v1/meetings/m_1/audio?offsetMs=1"},
      {"http://h", 1, "s&x=1", "http://h/v1/meetings/m_1/audio?offsetMs=1"},
  };
  for (const auto& c : cases) {
    // Streaming the API base names the failing case in the output.
    EXPECT_EQ(chunk_url(c.api, "m_1", c.offset, c.labels), c.url) << c.api;
  }
}

// A "detail" or "title" counts only when it is a JSON string. A number, null, a top-level array or
// non-JSON text falls back to the raw body, unchanged.
TEST(AnswerMessage, TakesDetailThenTitleThenTheWholeBody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"detail":"bad wav","title":"t"})", "bad wav"},
      {R"({"title":"Bad Request"})", "Bad Request"},
      {R"({"detail":5,"title":"t"})", R"({"detail":5,"title":"t"})"},
      {R"({"title":null})", R"({"title":null})"},
      {R"(["detail"])", R"(["detail"])"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(answer_message(body), message) << body;
}

// 429, 5xx and 3xx become Transient with "HTTP <code> <message>". An empty body leaves a trailing
// space ("HTTP 503 "). Other 4xx become Rejected with the code and the message from
// answer_message.
TEST(ClassifyAnswer, SortsStatusesIntoTheFourKinds) {
  EXPECT_EQ(classify_answer(401, "x"), PostError(PostError::Unauthorized{}));
  EXPECT_EQ(classify_answer(403, "x"), PostError(PostError::Unauthorized{}));
  EXPECT_EQ(classify_answer(409, R"({"detail":"over"})"), PostError(PostError::MeetingEnded{}));
  EXPECT_EQ(classify_answer(503, ""), PostError(PostError::Transient{"HTTP 503 "}));
  EXPECT_EQ(classify_answer(429, R"({"detail":"slow"})"),
            PostError(PostError::Transient{"HTTP 429 slow"}));
  EXPECT_EQ(classify_answer(500, "oops"), PostError(PostError::Transient{"HTTP 500 oops"}));
  EXPECT_EQ(classify_answer(400, R"({"detail":"too short"})"),
            PostError(PostError::Rejected{400, "too short"}));
  EXPECT_EQ(classify_answer(404, "nope"), PostError(PostError::Rejected{404, "nope"}));
  // Redirects keep the chunk: they say nothing about the audio, and deleting it would lose it.
  EXPECT_EQ(classify_answer(302, ""), PostError(PostError::Transient{"HTTP 302 "}));
  EXPECT_EQ(classify_answer(308, "moved"), PostError(PostError::Transient{"HTTP 308 moved"}));
}

}  // namespace
}  // namespace lumarelle::engine
