// The engine without a server: status and its JSON, token, report, the start checks, the
// capture thread's chunks and events, overlapping starts and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_fixture.h"

namespace lumarelle {
namespace {

using testing::EngineFixture;
using testing::eventually;
using testing::SinkEvent;
using testing::statuses;

TEST(StatusJson, IsCompactWithEveryKeyInOrder) {
  EXPECT_EQ(engine::status_json(Status{}),
            R"({"recording":false,"meetingId":null,"elapsedMs":0,"pendingChunks":0,)"
            R"("offline":false,"meetingEnded":false,"lastError":null,"sources":[]})");
  Status s{true, "m-1", 12345, 3, true, true, "HTTP 503 \"x\"", {"system", "microphone"}};
  EXPECT_EQ(engine::status_json(s),
            R"({"recording":true,"meetingId":"m-1","elapsedMs":12345,"pendingChunks":3,)"
            R"("offline":true,"meetingEnded":true,"lastError":"HTTP 503 \"x\"",)"
            R"("sources":["system","microphone"]})");
}

TEST(StatusJson, InvalidUtf8IsReplacedNotThrown) {
  Status s;
  s.last_error = std::string("bad \xff byte");
  EXPECT_EQ(engine::status_json(s).find("\xff"), std::string::npos);
}

TEST_F(EngineFixture, NewEngineOverAnOldQueueCountsItsFiles) {
  put_chunk("a", 0, 1600);
  put_chunk("a", 6000, 1600);
  put_chunk("b", 0, 1600);
  auto engine = make_engine();
  Status s = engine->status();
  EXPECT_EQ(s, (Status{false, std::nullopt, 0, 3, false, false, std::nullopt, {}}));
  EXPECT_EQ(sink_->size(), 0u);  // creating the engine publishes nothing
}

TEST_F(EngineFixture, EmptyTokenClearsIt) {
  auto engine = make_engine();
  engine->set_token("t1");
  EXPECT_EQ(engine->token(), "t1");
  engine->set_token("");
  EXPECT_EQ(engine->token(), std::nullopt);
  engine->set_token("t2");
  engine->set_token(std::nullopt);
  EXPECT_EQ(engine->token(), std::nullopt);
}

TEST_F(EngineFixture, ReportSendsErrorThenStatusEveryTime) {
  auto engine = make_engine();
  engine->report("boom");
  engine->report("boom");
  auto events = sink_->events();
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 4; i += 2) {
    EXPECT_EQ(events[i].kind, SinkEvent::Kind::Error);
    EXPECT_EQ(events[i].message, "boom");
    EXPECT_EQ(events[i + 1].kind, SinkEvent::Kind::Status);
    EXPECT_EQ(events[i + 1].status.last_error, "boom");
  }
}

TEST_F(EngineFixture, StartRefusesBadArgumentsBeforeTouchingAnything) {
  auto engine = make_engine();
  engine->set_token("kept");
  struct Case {
    std::string id, url, error;
  };
  const std::vector<Case> cases = {
      {"", "http://x", "invalid meeting id"},
      {std::string(129, 'a'), "http://x", "invalid meeting id"},
      {"a/b", "http://x", "invalid meeting id"},
      {"m", "HTTP://x", "apiUrl must be an http(s) URL"},
      {"m", "ftp://x", "apiUrl must be an http(s) URL"},
      {"m", "", "apiUrl must be an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto r = engine->start({c.id, c.url, "other", 0});
    ASSERT_FALSE(r.has_value()) << c.id << " " << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(engine->token(), "kept");
  EXPECT_FALSE(std::filesystem::exists(root()));
  EXPECT_EQ(capture_.opened(), 0);
  EXPECT_EQ(sink_->size(), 0u);
}

TEST_F(EngineFixture, FailedCaptureLeavesOnlyMetaAndSendsNothing) {
  auto engine = make_engine();
  engine->report("old problem");
  sink_->clear();
  capture_.options().fail = "system audio: no output device; microphone: no input device";
  auto r = engine->start({"m1", "http://127.0.0.1:1///", std::nullopt, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "system audio: no output device; microphone: no input device");
  EXPECT_EQ(sink_->size(), 0u);
  Status s = engine->status();
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.last_error, std::nullopt);
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(root() / "m1")) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"meta.json"});
  auto meta = queue().meta("m1");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->api_url, "http://127.0.0.1:1");  // trailing slashes removed
  EXPECT_FALSE(meta->ended);
  // The engine is not left busy.
  capture_.options().fail.reset();
  auto again = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_TRUE(again.has_value()) << again.error();
  stop();
}

TEST_F(EngineFixture, CaptureThreadThatEndsWithoutAnswerFailsTheStart) {
  auto engine = make_engine();
  capture_.options().on_open = [] { throw std::runtime_error("device layer blew up"); };
  auto r = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "capture thread died");
  EXPECT_FALSE(engine->status().recording);
  capture_.options().on_open = nullptr;
  EXPECT_TRUE(engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0}).has_value());
  stop();
}

TEST_F(EngineFixture, PartialStartWarningComesBeforeTheStartStatus) {
  auto engine = make_engine();
  capture_.options().sources = {"microphone"};
  capture_.options().warning = "Recording only microphone: system audio: no output device";
  auto r = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->recording);
  EXPECT_EQ(r->sources, std::vector<std::string>{"microphone"});
  EXPECT_EQ(r->last_error, "Recording only microphone: system audio: no output device");
  auto events = sink_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, SinkEvent::Kind::Error);
  EXPECT_EQ(events[1].kind, SinkEvent::Kind::Status);
  EXPECT_FALSE(events[1].status.recording);
  EXPECT_EQ(events[2].kind, SinkEvent::Kind::Status);
  EXPECT_EQ(events[2].status, *r);
  stop();
}

// "sources" says what is being recorded now: a lost source leaves the list with the report
// of its loss, and comes back with the report of its resume.
TEST_F(EngineFixture, StatusListsTheSourcesThatDeliverNow) {
  auto engine = make_engine();
  auto list = std::make_shared<SourceList>(std::vector<std::string>{"system", "microphone"});
  list->set_delivering("system", true);
  list->set_delivering("microphone", true);
  capture_.options().source_list = list;
  auto r = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_TRUE(r.has_value()) << r.error();
  using Names = std::vector<std::string>;
  EXPECT_EQ(r->sources, (Names{"system", "microphone"}));

  // Reports from the device layer's thread reach the page through the run time: wait for
  // each one's status event.
  auto reported = [&](const std::string& text) {
    return sink_->wait_for(
        [&](const std::vector<SinkEvent>& events) {
          return !events.empty() && events.back().kind == SinkEvent::Kind::Status &&
                 events.back().status.last_error == text;
        },
        std::chrono::seconds(20));
  };
  list->set_delivering("microphone", false);
  capture_.report("microphone: Entity killed");
  ASSERT_TRUE(reported("microphone: Entity killed"));
  // The device layer's thread (here the test's) only hands the report on: the status it
  // causes, which counts the queue on disk, is made and sent elsewhere.
  EXPECT_NE(sink_->events().back().thread, std::this_thread::get_id());
  Status lost = engine->status();
  EXPECT_EQ(lost.sources, (Names{"system"}));
  EXPECT_EQ(lost.last_error, "microphone: Entity killed");
  EXPECT_EQ(sink_->events().back().status.sources, lost.sources);

  list->set_delivering("microphone", true);
  capture_.report("microphone: recording again from USB headset");
  ASSERT_TRUE(reported("microphone: recording again from USB headset"));
  Status back = engine->status();
  EXPECT_EQ(back.sources, (Names{"system", "microphone"}));
  EXPECT_EQ(back.last_error, "microphone: recording again from USB headset");
  EXPECT_EQ(sink_->events().back().status.sources, back.sources);
  stop();
}

TEST_F(EngineFixture, SecondStartIsRefusedWithTheRunningMeetingAndSetsTheToken) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->start({"first", "http://127.0.0.1:1", std::nullopt, 0}).has_value());
  auto r = engine->start({"second", "http://127.0.0.1:1", "tok", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "already recording meeting first");
  EXPECT_EQ(engine->token(), "tok");
  EXPECT_FALSE(engine->start({"second", "http://127.0.0.1:1", "", 0}).has_value());
  EXPECT_EQ(engine->token(), std::nullopt);
  EXPECT_TRUE(engine->is_recording("first"));
  EXPECT_FALSE(engine->is_recording("FIRST"));
  stop();
}

// A start that arrives while another start still waits for its capture thread is refused, so
// every capture thread has a stored recording through which a stop reaches it.
TEST_F(EngineFixture, OverlappingStartsLeaveNoCaptureThreadBehind) {
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> first_call{true};
  capture_.options().on_open = [&] {
    if (first_call.exchange(false)) {
      entered.set_value();
      go_f.wait();
    }
  };
  auto engine = make_engine();
  auto first = std::async(std::launch::async, [&] {
    return engine->start({"one", "http://127.0.0.1:1", std::nullopt, 0});
  });
  entered.get_future().wait();
  // The first start has passed its busy check and waits for its capture thread.
  auto second = engine->start({"two", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "already recording meeting one");
  // A stop in this window finds no recording.
  EXPECT_FALSE(stop().recording);
  go.set_value();
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->meeting_id, "one");
  EXPECT_EQ(capture_.opened(), 1);
  Status s = stop();
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(capture_.released());
}

// A recording started while the previous one's capture thread still runs its stop sequence is
// left stored when that thread ends (the thread removes only a recording of its own
// generation); the stop that took the old recording answers with the new one running.
TEST_F(EngineFixture, EndingCaptureThreadLeavesANewerRecordingStored) {
  auto engine = make_engine();
  std::atomic<bool> first{true};
  Result<Status> second = Err("not started");
  capture_.options().on_release = [&] {
    if (first.exchange(false))
      second = engine->start({"two", "http://127.0.0.1:1", std::nullopt, 0});
  };
  ASSERT_TRUE(engine->start({"one", "http://127.0.0.1:1", std::nullopt, 0}).has_value());
  Status s = stop();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->recording);
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.meeting_id, "two");
  EXPECT_TRUE(engine->is_recording("two"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(engine->is_recording("two"));
  Status last = stop();
  EXPECT_FALSE(last.recording);
  EXPECT_EQ(capture_.opened(), 2);
}

// A start that waits for its capture thread, and a stop whose capture thread has not yet saved
// the tail, both count as capture under way although the status shows no recording; once the
// thread has saved the tail and ended, nothing is under way.
TEST_F(EngineFixture, CaptureIsUnderWayFromTheStartUntilTheStoppedThreadHasSavedItsTail) {
  std::promise<void> opening, releasing, open_go, release_go;
  std::shared_future<void> open_f = open_go.get_future().share();
  std::shared_future<void> release_f = release_go.get_future().share();
  capture_.options().on_open = [&] {
    opening.set_value();
    open_f.wait();
  };
  capture_.options().on_release = [&] {
    releasing.set_value();
    release_f.wait();
  };
  auto engine = make_engine();
  EXPECT_FALSE(engine->capture_active());

  auto started = std::async(std::launch::async, [&] {
    return engine->start({"under-way", "http://127.0.0.1:1", std::nullopt, 0});
  });
  opening.get_future().wait();
  EXPECT_FALSE(engine->status().recording);
  EXPECT_TRUE(engine->capture_active());
  open_go.set_value();
  ASSERT_TRUE(started.get().has_value());
  EXPECT_TRUE(engine->capture_active());
  // Enough audio for a tail chunk.
  ASSERT_TRUE(eventually([&] { return engine->status().elapsed_ms >= 300; }));

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  releasing.get_future().wait();
  Status between = engine->status();
  EXPECT_FALSE(between.recording);
  EXPECT_EQ(between.pending_chunks, 0u);
  EXPECT_TRUE(engine->capture_active());
  release_go.set_value();
  Status last = stopped.get();
  EXPECT_FALSE(engine->capture_active());
  EXPECT_EQ(last.pending_chunks, 1u);
}

// Without a token nothing is sent: the chunks stay on disk, named by the start offset plus
// their position, with their labels; elapsed time counts from zero.
TEST_F(EngineFixture, RecordingWithoutTokenKeepsChunksNamedByOffset) {
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  auto engine = make_engine(config);
  auto r = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 120000});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return queue().chunks("m1").size() >= 2; }));
  EXPECT_LT(engine->status().elapsed_ms, 60000u);
  Status s = stop();
  EXPECT_FALSE(s.recording);
  auto chunks = queue().chunks("m1");
  ASSERT_GE(chunks.size(), 3u);  // two whole seconds and the tail
  std::vector<int16_t> all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset_ms, 120000 + 1000 * i);
    ASSERT_TRUE(chunks[i].labels.has_value());
    std::ifstream in(chunks[i].path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto samples = audio::decode_wav(bytes);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(chunks[i].labels->size(), (samples->size() + 1599) / 1600);
    EXPECT_EQ(chunks[i].labels->find_first_not_of("-smb"), std::string::npos);
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(samples->size(), 16000u);
    }
    all.insert(all.end(), samples->begin(), samples->end());
  }
  ASSERT_EQ(all.size(), capture_.delivered());
  for (size_t n = 0; n < all.size(); ++n) {
    ASSERT_EQ(all[n], testing::fake_sample(n)) << "sample " << n;
  }
  EXPECT_EQ(s.pending_chunks, chunks.size());
  EXPECT_EQ(s.last_error, std::nullopt);
}

// A chunk that cannot be saved (a directory stands in the way of its file) is reported and
// lost; the recording goes on and the next chunk is saved normally.
TEST_F(EngineFixture, FailedChunkSaveIsReportedAndTheNextChunkSaved) {
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  auto engine = make_engine(config);
  std::filesystem::create_directories(root() / "m1" / "000000001000.wav" / "in-the-way");
  ASSERT_TRUE(engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0}).has_value());
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(root() / "m1" / "000000002000.wav"); }));
  stop();
  auto errors = sink_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("could not save audio chunk: ")) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("could not save audio chunk: ").size());
  auto events = sink_->events();
  auto error_at = std::find_if(events.begin(), events.end(),
                               [](const SinkEvent& e) { return e.kind == SinkEvent::Kind::Error; });
  EXPECT_NE(std::find_if(error_at, events.end(),
                         [&](const SinkEvent& e) {
                           return e.kind == SinkEvent::Kind::Status &&
                                  e.status.last_error == errors[0];
                         }),
            events.end());
  EXPECT_TRUE(std::filesystem::is_regular_file(root() / "m1" / "000000000000.wav"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root() / "m1" / "000000002000.wav"));
  std::filesystem::remove_all(root() / "m1" / "000000001000.wav");
}

// start -> status(recording); periodic statuses every 2 s or a little more; report -> error
// then status; stop -> capture thread's status, the stop's status after the thread, the final
// status, all with recording false.
TEST_F(EngineFixture, EventsComeInOrderAroundStartPeriodicStatusReportAndStop) {
  auto config = testing::short_config();
  config.recheck = std::chrono::seconds(10);  // keep the idle drain quiet
  auto engine = make_engine(config);
  auto r = engine->start({"m1", "http://127.0.0.1:1", std::nullopt, 0});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The start's own status (the drain's first cycle may publish one around it).
  auto first = statuses(sink_->events());
  EXPECT_NE(std::find(first.begin(), first.end(), *r), first.end());
  EXPECT_TRUE(r->recording);
  const auto t_start = std::chrono::steady_clock::now();

  // Two periodic statuses: the capture thread's, with the elapsed time growing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the drain's first cycle
  const size_t at_start = sink_->size();
  ASSERT_TRUE(
      sink_->wait_for([&](const std::vector<SinkEvent>& e) { return e.size() >= at_start + 2; },
                      std::chrono::milliseconds(20000)));
  const auto t_second = std::chrono::steady_clock::now();
  auto periodic = sink_->events();
  EXPECT_TRUE(periodic[at_start].status.recording);
  EXPECT_GE(periodic[at_start].status.elapsed_ms, 1500u);
  EXPECT_GT(periodic[at_start + 1].status.elapsed_ms, periodic[at_start].status.elapsed_ms);
  EXPECT_GE(t_second - t_start, std::chrono::milliseconds(3900));  // two periods of 2 s

  const size_t before_report = sink_->size();
  engine->report("device hiccup");
  auto after_report = sink_->events();
  auto error_at = std::find_if(after_report.begin() + before_report, after_report.end(),
                               [](const SinkEvent& e) { return e.kind == SinkEvent::Kind::Error; });
  ASSERT_NE(error_at, after_report.end());
  EXPECT_EQ(error_at->message, "device hiccup");
  auto shown = std::find_if(error_at, after_report.end(), [](const SinkEvent& e) {
    return e.kind == SinkEvent::Kind::Status && e.status.last_error == "device hiccup";
  });
  ASSERT_NE(shown, after_report.end());
  EXPECT_TRUE(shown->status.recording);

  const size_t before_stop = sink_->size();
  Status final_status = stop();
  auto events = sink_->events();
  std::vector<Status> tail;
  for (size_t i = before_stop; i < events.size(); ++i) {
    ASSERT_EQ(events[i].kind, SinkEvent::Kind::Status);
    tail.push_back(events[i].status);
  }
  ASSERT_GE(tail.size(), 3u);
  for (const auto& s : tail)
    EXPECT_FALSE(s.recording);
  EXPECT_EQ(tail.back(), final_status);
}

TEST_F(EngineFixture, StopWithoutRecordingAnswersAtOnceWithOneStatus) {
  auto engine = make_engine();
  Status s = stop();
  EXPECT_FALSE(s.recording);
  auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, s);
}

TEST_F(EngineFixture, ResumePendingWithEmptyQueueSendsOneStatus) {
  auto engine = make_engine();
  engine->resume_pending();
  EXPECT_EQ(sink_->size(), 1u);
}

}  // namespace
}  // namespace lumarelle
