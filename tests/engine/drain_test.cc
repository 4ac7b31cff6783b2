// Drain tasks against an address where nothing listens: sign-in waits, back-off, resuming an
// old queue, and a meeting without "meta.json".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/engine_fixture.h"

namespace lumarelle {
namespace {

using testing::EngineFixture;
using testing::eventually;
using testing::SinkEvent;

// An address on loopback where nothing listens (the port was bound once and closed).
std::string closed_address() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The instants of the status events that show the engine offline.
std::vector<std::chrono::steady_clock::time_point> offline_times(
    const std::vector<SinkEvent>& events) {
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& e : events) {
    if (e.kind == SinkEvent::Kind::Status && e.status.offline) out.push_back(e.at);
  }
  return out;
}

class DrainTest : public EngineFixture {
 protected:
  void queue_meeting(const std::string& id, const std::string& api_url, int chunks) {
    ASSERT_TRUE(queue().set_meta(id, MeetingMeta{api_url, false}).has_value());
    for (int i = 0; i < chunks; ++i)
      put_chunk(id, 6000 * i, 1600, 1600 * i);
  }
};

// Transient failures back off 200, 400, 800, 1600 ms and then stay at the largest delay.
TEST_F(DrainTest, OutagesBackOffDoublingUpToTheLargestDelay) {
  queue_meeting("m1", closed_address(), 1);
  auto engine = make_engine();
  // The drain waits for the token, so the status that resume_pending sends comes before the
  // first request: every offline status below ends a cycle (otherwise, on a busy machine, that
  // status could read the first cycle's offline state and count as a cycle of its own).
  engine->resume_pending();
  engine->set_token("tok");
  ASSERT_TRUE(
      sink_->wait_for([](const std::vector<SinkEvent>& e) { return offline_times(e).size() >= 6; },
                      std::chrono::milliseconds(15000)));
  auto times = offline_times(sink_->events());
  const int expected[] = {200, 400, 800, 1600, 1600};
  for (int i = 0; i < 5; ++i) {
    auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count();
    EXPECT_GE(gap, expected[i] - 20) << "wait " << i;
    // A margin for a loaded machine, below the 1600 ms that a missing cap would add.
    EXPECT_LT(gap, expected[i] + 1000) << "wait " << i;
  }
  Status s = engine->status();
  EXPECT_TRUE(s.offline);
  ASSERT_TRUE(s.last_error.has_value());
  EXPECT_TRUE(s.last_error->starts_with("Offline, keeping audio to retry: ")) << *s.last_error;
  EXPECT_EQ(s.pending_chunks, 1u);       // nothing is deleted
  EXPECT_TRUE(sink_->errors().empty());  // an outage sends no error event
}

// Without a token nothing is sent and the drain waits for one; setting it runs a pass at once.
TEST_F(DrainTest, NoTokenWaitsAndSetTokenResumesAtOnce) {
  queue_meeting("m1", closed_address(), 2);
  auto config = testing::short_config();
  config.retry_max = std::chrono::seconds(30);
  auto engine = make_engine(config);
  engine->resume_pending();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(engine->status().offline);  // no request was made
  EXPECT_EQ(queue().pending_count("m1"), 2u);
  const auto set_at = std::chrono::steady_clock::now();
  engine->set_token("tok");
  ASSERT_TRUE(
      sink_->wait_for([](const std::vector<SinkEvent>& e) { return !offline_times(e).empty(); },
                      std::chrono::milliseconds(20000)));
  // Long before the 30-second back-off would have ended.
  EXPECT_LT(offline_times(sink_->events()).front() - set_at, std::chrono::milliseconds(10000));
}

// Without a token the drain waits for one at most the largest back-off, then looks again.
TEST_F(DrainTest, SignInWaitEndsAfterTheLargestDelay) {
  queue_meeting("m1", closed_address(), 1);
  auto config = testing::short_config();
  config.retry_max = std::chrono::milliseconds(500);
  auto engine = make_engine(config);
  engine->resume_pending();
  ASSERT_TRUE(sink_->wait_for([](const std::vector<SinkEvent>& e) { return e.size() >= 2; },
                              std::chrono::milliseconds(20000)));  // resume, first cycle
  const size_t after_first = sink_->size();
  // Two more cycles, each after one largest delay (with a margin for a loaded machine).
  ASSERT_TRUE(
      sink_->wait_for([&](const std::vector<SinkEvent>& e) { return e.size() >= after_first + 2; },
                      std::chrono::milliseconds(20000)));
  const auto events = sink_->events();
  for (size_t i = after_first - 1; i + 1 < after_first + 2; ++i) {
    const auto gap = events[i + 1].at - events[i].at;
    EXPECT_GE(gap, std::chrono::milliseconds(480)) << "cycle " << i;
    EXPECT_LT(gap, std::chrono::milliseconds(1500)) << "cycle " << i;
  }
  EXPECT_EQ(queue().pending_count("m1"), 1u);
  EXPECT_TRUE(sink_->errors().empty());
}

// A token change wakes only a drain that waits in back-off or for a sign-in; one that idles
// with work left waits for its wake or its re-check.
TEST_F(DrainTest, TokenChangeDoesNotEndAnIdleWait) {
  put_chunk("lost", 0, 1600);  // no "meta.json": every pass is idle
  auto config = testing::short_config();
  config.recheck = std::chrono::milliseconds(3000);
  auto engine = make_engine(config);
  engine->resume_pending();
  ASSERT_TRUE(sink_->wait_for([](const std::vector<SinkEvent>& e) { return e.size() >= 2; },
                              std::chrono::milliseconds(20000)));
  const size_t idle = sink_->size();
  engine->set_token("tok");
  engine->set_token(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(sink_->size(), idle);
  EXPECT_TRUE(sink_->wait_for([&](const std::vector<SinkEvent>& e) { return e.size() > idle; },
                              std::chrono::milliseconds(20000)));  // the re-check
}

// A queue with chunks but no "meta.json" is never posted and its drain keeps re-checking.
TEST_F(DrainTest, ChunksWithoutMetaStayQueued) {
  put_chunk("lost", 0, 1600);
  auto engine = make_engine();
  engine->set_token("tok");
  engine->resume_pending();
  // One status after each re-check.
  ASSERT_TRUE(sink_->wait_for([](const std::vector<SinkEvent>& e) { return e.size() >= 3; },
                              std::chrono::milliseconds(20000)));
  Status s = engine->status();
  EXPECT_EQ(s.pending_chunks, 1u);
  EXPECT_FALSE(s.offline);
}

// A stop while the meeting's drain waits in back-off makes it run a pass at once, and the stop
// answers as soon as that pass has completed.
TEST_F(DrainTest, StopCutsTheBackOffShortForTheFinalPass) {
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  config.retry_initial = std::chrono::seconds(30);
  config.flush_timeout = std::chrono::seconds(20);
  auto engine = make_engine(config);
  ASSERT_TRUE(engine->start({"m1", closed_address(), "tok", 0}).has_value());
  ASSERT_TRUE(sink_->wait_for(
      [](const std::vector<SinkEvent>& e) { return !offline_times(e).empty(); },
      std::chrono::milliseconds(20000)));  // the first chunk failed; the drain backs off 30 s
  const auto t0 = std::chrono::steady_clock::now();
  Status s = stop();
  // Before both the 30-second back-off and the 20-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.offline);
  EXPECT_GE(s.pending_chunks, 2u);  // the chunk and the tail stay queued
  // A second pass ran (the one the stop woke) long before the 30-second back-off was over.
  EXPECT_GE(offline_times(sink_->events()).size(), 2u);
}

// Resuming an old queue starts one drain per meeting; once their audio is gone and nothing
// records them, each drain removes its meeting directory.
TEST_F(DrainTest, DrainsOfAnOldQueueEndAndCleanUpWhenNothingIsLeft) {
  ASSERT_TRUE(queue().set_meta("a", MeetingMeta{closed_address(), false}).has_value());
  put_chunk("a", 0, 1600);
  put_chunk("b", 0, 1600);
  auto engine = make_engine();
  engine->resume_pending();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(root() / "a"));
  for (const auto& c : queue().chunks("a"))
    queue().remove(c);
  for (const auto& c : queue().chunks("b"))
    queue().remove(c);
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(root() / "a") && !std::filesystem::exists(root() / "b");
  }));
  EXPECT_TRUE(std::filesystem::exists(root()));  // the root itself stays
}

}  // namespace
}  // namespace lumarelle
