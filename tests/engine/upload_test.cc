// The engine against the API stand-in: live chunk posts during a recording, the answers that
// keep, delete or hold chunks, the meeting's end and the resumable upload of what is left,
// and restarts over an old queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/engine_fixture.h"
#include "support/api_standin.h"
#include "tus/tus_client.h"

namespace lumarelle {
namespace {

using testing::answer;
using testing::answer_detail;
using testing::ApiStandin;
using testing::EngineFixture;
using testing::eventually;
using testing::fake_sample;
using testing::ReceivedChunk;
using testing::reset_connection;
using testing::SinkEvent;

constexpr const char* kToken = "tok-1";
constexpr const char* kEndedText =
    "The meeting has ended (no live session): recording stopped; remaining audio is uploaded "
    "afterwards.";

std::vector<int16_t> decode(const std::vector<uint8_t>& bytes) {
  auto samples = audio::decode_wav(bytes);
  EXPECT_TRUE(samples.has_value()) << (samples ? "" : samples.error());
  return samples.value_or(std::vector<int16_t>{});
}

// Checks that `samples` equal the fake device's sequence from sample `first` on.
::testing::AssertionResult is_sequence(const std::vector<int16_t>& samples, uint64_t first) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != fake_sample(first + i)) {
      return ::testing::AssertionFailure() << "sample " << first + i << " is " << samples[i]
                                           << ", expected " << fake_sample(first + i);
    }
  }
  return ::testing::AssertionSuccess();
}

class UploadTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(api_.running());
    api_.set_token(kToken);
  }

  // A meeting queued on disk as an earlier run left it: `chunks` chunks of one second each,
  // back to back from `offset_ms`.
  void queue_meeting(const std::string& id, bool ended, int chunks, uint64_t offset_ms = 0) {
    ASSERT_TRUE(queue().set_meta(id, MeetingMeta{api_.base_url(), ended}).has_value());
    for (int i = 0; i < chunks; ++i)
      put_chunk(id, offset_ms + 1000 * i, 16000, 16000 * i, "ss");
  }

  size_t errors_with(const std::string& text) {
    auto errors = sink_->errors();
    return std::count(errors.begin(), errors.end(), text);
  }

  ApiStandin api_;
};

// About 13 s of recording: two 6-second chunks posted while recording, the tail at stop; the
// audio the server got, laid end to end by offset, is what the device delivered.
TEST_F(UploadTest, RecordingPostsChunksLiveAndTheTailAtStop) {
  constexpr uint64_t kStart = 30000;
  auto engine = make_engine();
  auto started = engine->start({"m1", api_.base_url() + "/", kToken, kStart});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return api_.stored_chunks("m1").size() >= 2; },
                         std::chrono::milliseconds(15000)));
  EXPECT_TRUE(engine->is_recording("m1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Status stopped = stop();
  EXPECT_FALSE(stopped.recording);

  auto chunks = api_.stored_chunks("m1");
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<int16_t> all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ReceivedChunk& c = chunks[i];
    EXPECT_EQ(c.offset_ms, std::to_string(kStart + 6000 * i));
    EXPECT_EQ(c.content_type, "audio/wav");
    EXPECT_EQ(c.authorization, std::string("Bearer ") + kToken);
    std::vector<int16_t> samples = decode(c.bytes);
    if (i < 2) {
      EXPECT_EQ(samples.size(), 96000u);
    }
    ASSERT_TRUE(c.sources.has_value());
    EXPECT_EQ(c.sources->size(), (samples.size() + 1599) / 1600);
    EXPECT_EQ(c.sources->find_first_not_of("-smb"), std::string::npos);
    EXPECT_NE(c.sources->find('s'), std::string::npos);
    all.insert(all.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(all.size(), capture_.delivered());
  EXPECT_TRUE(is_sequence(all, 0));
  EXPECT_GE(all.size(), 12u * 16000);
  EXPECT_EQ(stopped.pending_chunks, 0u);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
}

// The exit check of a drain never removes the meeting directory while the ending capture
// thread still has to save its tail: here the drain posts the last live chunk and reaches its
// exit check while the stopping capture thread is held before its tail is saved.
TEST_F(UploadTest, ExitCheckLeavesTheDirectoryToALateTail) {
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  config.recheck = std::chrono::seconds(30);
  auto engine = make_engine(config);
  std::atomic<bool> meta_kept_in_window{false};
  std::atomic<bool> window_seen{false};
  capture_.options().on_release = [&] {
    // The recording has been taken by stop; let the drain post what is queued and run its
    // exit check now, before the tail is saved.
    engine->set_token(kToken);
    bool drained = eventually([&] { return queue().pending_count("m1") == 0; },
                              std::chrono::milliseconds(20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    window_seen = drained && !api_.stored_chunks("m1").empty();
    meta_kept_in_window = std::filesystem::exists(root() / "m1" / "meta.json");
  };
  ASSERT_TRUE(engine->start({"m1", api_.base_url(), std::nullopt, 0}).has_value());
  ASSERT_TRUE(eventually([&] { return queue().chunks("m1").size() >= 1; }));
  // Stop in the middle of the second chunk so that there is a tail to save; meanwhile the
  // drain waits for a token.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop();
  EXPECT_TRUE(window_seen);
  EXPECT_TRUE(meta_kept_in_window);

  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
  auto chunks = api_.stored_chunks("m1");
  std::sort(chunks.begin(), chunks.end(), [](const ReceivedChunk& a, const ReceivedChunk& b) {
    return std::stoull(*a.offset_ms) < std::stoull(*b.offset_ms);
  });
  std::vector<int16_t> all;
  for (const auto& c : chunks) {
    EXPECT_EQ(*c.offset_ms, std::to_string(all.size() / 16));
    auto s = decode(c.bytes);
    all.insert(all.end(), s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), capture_.delivered());
  EXPECT_TRUE(is_sequence(all, 0));
}

// A final pass that outlasts the stop's limit: the stop answers that long after it woke the
// drain, and the pass goes on afterwards.
TEST_F(UploadTest, StopWaitsForTheFinalPassOnlyUpToItsLimit) {
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  config.flush_timeout = std::chrono::milliseconds(800);
  auto engine = make_engine(config);
  api_.set_audio_default(testing::slow(8000));
  ASSERT_TRUE(engine->start({"m1", api_.base_url(), kToken, 0}).has_value());
  ASSERT_TRUE(eventually([&] { return !api_.chunks("m1", false).empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  Status s = stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::milliseconds(5000));  // the slow answer takes 8 s
  EXPECT_FALSE(s.recording);
  EXPECT_GE(s.pending_chunks, 1u);
  api_.set_audio_default(answer(201));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); },
                         std::chrono::milliseconds(30000)));
}

// 401: the chunks stay and the drain waits for a sign-in; a new token sends them at once.
TEST_F(UploadTest, RefusedSignInKeepsChunksUntilANewToken) {
  queue_meeting("m1", false, 2);
  auto config = testing::short_config();
  config.retry_max = std::chrono::seconds(30);
  auto engine = make_engine(config);
  engine->set_token("expired");
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] {
    return errors_with("Not authorised to upload audio: sign in again (chunks are kept).") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(queue().pending_count("m1"), 2u);
  EXPECT_EQ(api_.chunks("m1", false).size(), 1u);  // the pass stopped at the first refusal
  engine->set_token(kToken);
  EXPECT_TRUE(eventually([&] { return api_.stored_chunks("m1").size() == 2; },
                         std::chrono::milliseconds(15000)));  // before the 30-second back-off
}

// 503 twice, a reset connection, then success: the chunk is kept through all of them, the
// waits between attempts double, and the success clears the offline state.
TEST_F(UploadTest, OutagesKeepTheChunkAndBackOff) {
  queue_meeting("m1", false, 1);
  // The HTTP client tries a request again at once when a kept-alive connection was reset, so
  // the reset is scripted twice to make it fail the attempt.
  testing::StandinAnswer cut = reset_connection();
  cut.times = 2;
  api_.script_audio({answer(503), answer(503), cut});
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return api_.stored_chunks("m1").size() == 1; }));
  // Attempts: the client's own retry of a reset connection (a second reset right after the
  // first) belongs to the attempt it retries, however long it took on a busy machine.
  std::vector<int64_t> attempts;
  int previous_status = -1;
  for (const auto& p : api_.chunks("m1", false)) {
    if (!(previous_status == 0 && p.status == 0)) attempts.push_back(p.time_ms);
    previous_status = p.status;
  }
  ASSERT_EQ(attempts.size(), 4u);
  const int64_t expected[] = {200, 400, 800};
  for (int i = 0; i < 3; ++i) {
    const int64_t gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, expected[i] - 20) << i;
    EXPECT_LT(gap, expected[i] + 1000) << i;  // a margin for a loaded machine
  }
  // While offline, the status said why; the success cleared it.
  bool saw_503 = false;
  for (const auto& e : sink_->events()) {
    if (e.kind == SinkEvent::Kind::Status &&
        e.status.last_error == "Offline, keeping audio to retry: HTTP 503 ") {
      saw_503 = e.status.offline;
    }
  }
  EXPECT_TRUE(saw_503);
  EXPECT_TRUE(sink_->errors().empty());
  EXPECT_TRUE(eventually([&] {
    Status s = engine->status();
    return !s.offline && !s.last_error && s.pending_chunks == 0;
  }));
}

// A transport failure on the third of five chunks: the first two are deleted, the pass stops
// there and backs off, and the next pass posts the other three in order.
TEST_F(UploadTest, OutageMidPassKeepsTheChunkAndEveryLaterOne) {
  queue_meeting("m1", false, 5);
  testing::StandinAnswer cut = reset_connection();
  cut.times = 2;  // the HTTP client retries a reset kept-alive connection once by itself
  auto config = testing::short_config();
  config.retry_initial = std::chrono::seconds(30);
  auto engine = make_engine(config);
  api_.script_audio({answer(201), answer(201), cut});
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return engine->status().offline; }));
  EXPECT_EQ(api_.stored_chunks("m1").size(), 2u);
  auto left = queue().chunks("m1");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].offset_ms, 2000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(api_.stored_chunks("m1").size(), 2u);  // backing off, not posting
  engine->set_token(kToken);                       // a token change ends the back-off
  ASSERT_TRUE(eventually([&] { return api_.stored_chunks("m1").size() == 5; }));
  auto stored = api_.stored_chunks("m1");
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(stored[i].offset_ms, std::to_string(1000 * i));
  EXPECT_TRUE(eventually([&] { return !engine->status().offline; }));
}

// 400 deletes only the refused chunk and reports the server's "detail".
TEST_F(UploadTest, RefusedChunkIsDeletedAndReported) {
  queue_meeting("m1", false, 3);
  api_.script_audio({answer(201), answer_detail(400, "chunk too short")});
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return api_.chunks("m1", false).size() == 3; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
  auto stored = api_.stored_chunks("m1");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].offset_ms, "0");
  EXPECT_EQ(stored[1].offset_ms, "2000");
  EXPECT_EQ(errors_with("Server refused an audio chunk (400): chunk too short"), 1u);
  EXPECT_EQ(engine->status().last_error, "Server refused an audio chunk (400): chunk too short");
}

// A chunk whose audio file is there but cannot be read (here a sparse file far larger than any
// chunk the program writes, refused unread) is moved out of the queue and reported once: the
// chunks after it are posted, and the meeting finishes while the file is kept.
TEST_F(UploadTest, UnreadableChunkIsSetAsideAndTheRestArePosted) {
  ASSERT_TRUE(queue().set_meta("m1", MeetingMeta{api_.base_url(), false}).has_value());
  const int fd = ::open((root() / "m1" / "000000000000.wav").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(audio::MAX_WAV_BYTES + 2)), 0);
  ::close(fd);
  put_chunk("m1", 1000, 16000, 16000, "ss");
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
  ASSERT_EQ(api_.stored_chunks("m1").size(), 1u);
  EXPECT_EQ(api_.stored_chunks("m1")[0].offset_ms, "1000");
  const auto kept = root() / ".damaged" / "m1" / "000000000000.wav";
  EXPECT_EQ(sink_->errors(),
            std::vector<std::string>{"Unreadable audio chunk left out of the upload (File too "
                                     "large). The file is kept at " +
                                     kept.string()});
  EXPECT_EQ(std::filesystem::file_size(kept), audio::MAX_WAV_BYTES + 2);
  EXPECT_EQ(engine->status().pending_chunks, 0u);
}

// 409 during a recording: the meeting is marked ended on disk, the recording stops, the end is
// reported once, and what is left goes as one merged tus upload.
TEST_F(UploadTest, MeetingEndStopsRecordingAndUploadsTheRestOverTus) {
  constexpr uint64_t kStart = 120000;
  auto config = testing::short_config();
  config.chunk_ms = 1000;
  auto engine = make_engine(config);
  api_.end_meeting_from_offset("m1", kStart + 2000);
  ASSERT_TRUE(engine->start({"m1", api_.base_url(), kToken, kStart}).has_value());
  ASSERT_TRUE(eventually([&] { return !engine->is_recording("m1"); }));
  ASSERT_TRUE(eventually([&] { return !api_.tus_uploads().empty(); }));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));

  EXPECT_EQ(errors_with(kEndedText), 1u);
  Status s = engine->status();
  EXPECT_TRUE(s.meeting_ended);
  EXPECT_FALSE(s.recording);
  EXPECT_FALSE(s.offline);

  auto live = api_.stored_chunks("m1");
  ASSERT_EQ(live.size(), 2u);  // offsets kStart and kStart + 1000
  std::vector<int16_t> all;
  for (const auto& c : live) {
    auto samples = decode(c.bytes);
    all.insert(all.end(), samples.begin(), samples.end());
  }
  auto uploads = api_.tus_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  const std::string offset = std::to_string(kStart + 2000);
  EXPECT_EQ(up.metadata.at("meetingId"), "m1");
  EXPECT_EQ(up.metadata.at("offsetMs"), offset);
  EXPECT_EQ(up.metadata.at("filename"), "lumarelle-m1-" + offset + ".wav");
  EXPECT_EQ(up.metadata.at("filetype"), "audio/wav");
  std::vector<uint8_t> bytes = up.read_bytes();
  ASSERT_TRUE(up.size.has_value());
  EXPECT_EQ(up.offset, *up.size);
  EXPECT_EQ(bytes.size(), *up.size);
  std::vector<int16_t> rest = decode(bytes);
  EXPECT_EQ(audio::encode_wav(rest), bytes);  // the merged WAV, unchanged
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all.size(), capture_.delivered());
  EXPECT_TRUE(is_sequence(all, 0));
  // The meeting stays ended on the server: no live post after the 409.
  auto posts = api_.chunks("m1", false);
  EXPECT_EQ(posts.back().status, 409);
}

// A 409 for a meeting that is not being recorded ends that meeting only: the recording of
// another meeting goes on, while the ended one is uploaded over tus and cleaned up.
TEST_F(UploadTest, MeetingEndOfAnotherMeetingLeavesTheRecordingRunning) {
  queue_meeting("old", false, 2, 5000);
  api_.end_meeting_now("old");
  auto engine = make_engine();
  ASSERT_TRUE(engine->start({"now", api_.base_url(), kToken, 0}).has_value());
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "old"); }));
  Status s = engine->status();
  EXPECT_TRUE(s.meeting_ended);
  EXPECT_TRUE(s.recording);
  EXPECT_TRUE(engine->is_recording("now"));
  EXPECT_EQ(errors_with(kEndedText), 1u);
  ASSERT_EQ(api_.tus_uploads().size(), 1u);
  EXPECT_EQ(api_.tus_uploads()[0].metadata.at("offsetMs"), "5000");
  EXPECT_EQ(decode(api_.tus_uploads()[0].read_bytes()).size(), 2u * 16000);
  stop();
}

// The pass that meets the 409 and the upload pass after it form one drain cycle: the end's
// report, then one status after both passes, then the status of the drain's end.
TEST_F(UploadTest, MeetingEndAndTheUploadAfterItAreOneCycle) {
  queue_meeting("old", false, 2);
  api_.end_meeting_now("old");
  auto config = testing::short_config();
  config.retry_max = std::chrono::seconds(30);
  auto engine = make_engine(config);
  engine->resume_pending();
  // Without a token: the status of resume_pending and that of a first cycle.
  ASSERT_TRUE(sink_->wait_for([](const std::vector<SinkEvent>& e) { return e.size() >= 2; },
                              std::chrono::milliseconds(20000)));
  // A token set before the drain has begun its sign-in wait would not end that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const size_t before = sink_->size();
  engine->set_token(kToken);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "old"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto all = sink_->events();
  std::vector<SinkEvent> events(all.begin() + before, all.end());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, SinkEvent::Kind::Error);
  EXPECT_EQ(events[0].message, kEndedText);
  EXPECT_EQ(events[1].status.pending_chunks, 2u);  // the report: nothing deleted
  EXPECT_EQ(events[2].status.pending_chunks, 0u);  // after the cycle's two passes
  EXPECT_EQ(events[3].status.pending_chunks, 0u);  // the drain's end
  EXPECT_EQ(api_.tus_uploads().size(), 1u);
}

// A merged upload cut off by the server resumes on a later pass from the server's offset, and
// again after a restart: a new engine over the same queue uses the saved upload address.
TEST_F(UploadTest, InterruptedUploadResumesAlsoAfterARestart) {
  // 28 six-second chunks: one merged file of 168 s, sent in two pieces of at most 5 MiB.
  ASSERT_TRUE(queue().set_meta("m1", MeetingMeta{api_.base_url(), true}).has_value());
  constexpr int kChunks = 28;
  for (int i = 0; i < kChunks; ++i)
    put_chunk("m1", 6000 + 6000 * i, 96000, 96000 * i);
  // The first piece is stored; then the server fails four PATCHes in a row, which ends the
  // first run's attempt.
  testing::StandinAnswer unavailable = testing::on("PATCH", answer(503));
  unavailable.times = 4;
  api_.script_tus({testing::on("PATCH", testing::slow_pass(0)), unavailable});
  {
    // The first run gives up after one pass and then waits long, so it makes no second one.
    auto config = testing::short_config();
    config.retry_initial = std::chrono::seconds(30);
    config.retry_max = std::chrono::seconds(60);
    auto engine = make_engine(config);
    engine->set_token(kToken);
    engine->resume_pending();
    ASSERT_TRUE(eventually([&] {
      auto s = engine->status();
      return s.offline && s.last_error &&
             s.last_error->starts_with("Offline, will resume the upload: ");
    }));
    auto merged = queue().merged("m1");
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_TRUE(merged[0].state.location.has_value());  // saved when the upload was created
    EXPECT_EQ(merged[0].offset_ms, 6000u);
  }
  // Restart: the queue as the first run left it, under a new root; the first run's drain ends.
  const std::filesystem::path second_root = dir_ / "second";
  std::filesystem::copy(root(), second_root, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(root());
  ASSERT_TRUE(eventually([&] {
    engine_->set_token(std::nullopt);
    return engine_.use_count() == 1;
  }));
  engine_.reset();

  auto engine =
      Engine::create(Queue(second_root), rt_, sink_, capture_.factory(), testing::short_config());
  engine->resume_pending();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine->status().pending_chunks, 1u);  // nothing is sent without a token
  engine->set_token(kToken);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(second_root / "m1"); }));
  auto requests = api_.tus_requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.method == "POST"; }),
            1);  // one upload, resumed rather than created again
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const auto& r) { return r.method == "HEAD"; }));
  // The second run asked where the upload stood and went on from the server's offset.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "PATCH" && r.upload_offset == std::to_string(TusClient::kChunkSize) &&
           r.status == 204;
  }));
  auto uploads = api_.tus_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].metadata.at("offsetMs"), "6000");
  EXPECT_EQ(uploads[0].metadata.at("filename"), "lumarelle-m1-6000.wav");
  std::vector<int16_t> samples = decode(uploads[0].read_bytes());
  EXPECT_EQ(samples.size(), kChunks * 96000u);
  EXPECT_TRUE(is_sequence(samples, 0));
  EXPECT_FALSE(engine->status().offline);
  ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }));
}

// An ended meeting whose stored address gives no absolute URL: every pass reports the
// client's refusal and backs off; the merged audio stays.
TEST_F(UploadTest, EndedMeetingWithoutUsableAddressReportsEveryPass) {
  ASSERT_TRUE(queue().set_meta("m1", MeetingMeta{"", true}).has_value());
  put_chunk("m1", 0, 16000, 0, "ss");
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return sink_->errors().size() >= 2; }));
  for (const auto& e : sink_->errors()) {
    EXPECT_TRUE(e.starts_with("upload refused (0): bad endpoint: ")) << e;
    EXPECT_GT(e.size(), std::string("upload refused (0): bad endpoint: ").size());
  }
  EXPECT_EQ(queue().merged("m1").size(), 1u);
  EXPECT_TRUE(api_.tus_requests().empty());
  queue().remove_merged(queue().merged("m1")[0]);
}

// A merged file that the server refuses stays on disk and is tried again by later passes.
TEST_F(UploadTest, RefusedMergedFileIsKeptAndTriedAgain) {
  queue_meeting("m1", true, 2);
  api_.script_tus({testing::on("POST", answer(400, "no such meeting"))});
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
  auto errors = sink_->errors();
  ASSERT_FALSE(errors.empty());
  const std::string path = (root() / "m1" / "tus-000000000000.wav").string();
  EXPECT_EQ(
      errors[0],
      "Upload of remaining audio refused (400): no such meeting. The file is kept at " + path);
  ASSERT_EQ(api_.tus_uploads().size(), 1u);
  EXPECT_EQ(decode(api_.tus_uploads()[0].read_bytes()).size(), 2u * 16000);
}

// A token the server refuses for the upload after the meeting: report, wait for a new token.
TEST_F(UploadTest, RefusedSignInForTheMergedUploadWaitsForAToken) {
  queue_meeting("m1", true, 1);
  auto config = testing::short_config();
  config.retry_max = std::chrono::seconds(30);
  auto engine = make_engine(config);
  engine->set_token("expired");
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] {
    return errors_with("Not authorised to upload the remaining audio: sign in again.") == 1;
  }));
  EXPECT_EQ(queue().merged("m1").size(), 1u);
  // A token set before the drain has begun its sign-in wait would not end that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  engine->set_token(kToken);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); },
                         std::chrono::milliseconds(15000)));  // before the 30-second back-off
  EXPECT_EQ(api_.tus_uploads().size(), 1u);
}

// Merged files left from a phase in which the meeting had ended still go out after a later
// start of the same meeting rewrote "meta.json" as not ended, once the live chunks are posted.
TEST_F(UploadTest, MergedFilesWaitingFromAnEndedPhaseAreUploadedByTheLivePass) {
  queue_meeting("m1", true, 2);
  ASSERT_TRUE(queue().merge_pending("m1", testing::short_config().max_merge_bytes).has_value());
  ASSERT_EQ(queue().merged("m1").size(), 1u);
  ASSERT_TRUE(queue().set_meta("m1", MeetingMeta{api_.base_url(), false}).has_value());
  put_chunk("m1", 60000, 16000, 32000, "ss");
  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / "m1"); }));
  EXPECT_EQ(api_.stored_chunks("m1").size(), 1u);
  ASSERT_EQ(api_.tus_uploads().size(), 1u);
  EXPECT_EQ(api_.tus_uploads()[0].metadata.at("offsetMs"), "0");
  EXPECT_TRUE(is_sequence(decode(api_.tus_uploads()[0].read_bytes()), 0));
}

// A new engine over a queue left by an earlier run resumes every pending meeting once a token
// is set, live or ended, and removes each meeting directory after its last upload.
TEST_F(UploadTest, NewEngineResumesEveryPendingMeetingOnceATokenIsSet) {
  queue_meeting("live", false, 2);
  queue_meeting("over", true, 2, 60000);
  ASSERT_TRUE(queue().set_meta("empty", MeetingMeta{api_.base_url(), false}).has_value());
  auto engine = make_engine();
  engine->resume_pending();
  EXPECT_EQ(engine->status().pending_chunks, 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(api_.chunks().empty());
  EXPECT_TRUE(api_.tus_requests().empty());
  engine->set_token(kToken);
  ASSERT_TRUE(eventually([&] {
    return !std::filesystem::exists(root() / "live") && !std::filesystem::exists(root() / "over");
  }));
  EXPECT_EQ(api_.stored_chunks("live").size(), 2u);
  ASSERT_EQ(api_.tus_uploads().size(), 1u);
  EXPECT_EQ(api_.tus_uploads()[0].metadata.at("meetingId"), "over");
  EXPECT_EQ(engine->status().pending_chunks, 0u);
  // A directory with only "meta.json" was never pending and gets no drain.
  EXPECT_TRUE(std::filesystem::exists(root() / "empty" / "meta.json"));
}

// Entries that are not regular files under queue names, in a live meeting and in an ended
// one: every real chunk and merged file is still uploaded, both meetings are cleaned up, and
// a link's target is never sent or deleted.
TEST_F(UploadTest, EntriesThatAreNotRegularFilesNeverHoldUpTheRest) {
  queue_meeting("live", false, 0);
  for (uint64_t offset : {0, 1000, 5000})
    put_chunk("live", offset, 16000, offset * 16, "ss");
  queue_meeting("over", true, 2);
  const std::vector<int16_t> merged_samples(8000, 7);
  ASSERT_TRUE(queue().save("over", 90000, merged_samples, "").has_value());
  std::filesystem::rename(root() / "over" / "000000090000.wav",
                          root() / "over" / "tus-000000090000.wav");
  const std::filesystem::path outside = dir_ / "outside.wav";
  std::filesystem::copy_file(root() / "live" / "000000005000.wav", outside);

  const std::vector<std::filesystem::path> fifos = {
      root() / "live" / "000000001000.src", root() / "live" / "000000002000.wav",
      root() / "over" / "000000002000.wav", root() / "over" / "tus-000000090000.json"};
  for (const auto& fifo : fifos) {
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  std::filesystem::create_directory(root() / "live" / "000000003000.wav");
  std::filesystem::create_symlink(outside, root() / "live" / "000000004000.wav");

  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  const bool cleaned_up = eventually(
      [&] {
        return !std::filesystem::exists(root() / "live") &&
               !std::filesystem::exists(root() / "over");
      },
      std::chrono::milliseconds(30000));
  // Should a drain wait on a FIFO, a writer that comes and goes releases it, and the FIFO
  // goes, so that the test can end.
  for (const auto& fifo : fifos) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    std::filesystem::remove(fifo);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(cleaned_up);

  std::vector<std::string> live_offsets;
  for (const auto& c : api_.stored_chunks("live"))
    live_offsets.push_back(c.offset_ms.value_or(""));
  std::sort(live_offsets.begin(), live_offsets.end());
  EXPECT_EQ(live_offsets, (std::vector<std::string>{"0", "1000", "5000"}));
  auto uploads = api_.tus_uploads();
  std::sort(uploads.begin(), uploads.end(), [](const auto& a, const auto& b) {
    return a.metadata.at("offsetMs").size() < b.metadata.at("offsetMs").size();
  });
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].metadata.at("offsetMs"), "0");
  std::vector<int16_t> joined = decode(uploads[0].read_bytes());
  EXPECT_EQ(joined.size(), 2u * 16000);
  EXPECT_TRUE(is_sequence(joined, 0));
  EXPECT_EQ(uploads[1].metadata.at("offsetMs"), "90000");
  EXPECT_EQ(decode(uploads[1].read_bytes()), merged_samples);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(engine->status().pending_chunks, 0u);
}

// A saved upload address that cannot be this merged file's upload is replaced by a new
// upload, and the file is deleted only once the server holds all of it: an address at which
// the server reports more than the file's size, one with another scheme, one that no longer
// parses.
TEST_F(UploadTest, SavedUploadAddressThatCannotBeOursIsReplaced) {
  struct Case {
    std::string id;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"beyond", api_.base_url() + "/v1/uploads/elsewhere"},
      {"ftp", "ftp://127.0.0.1:9/v1/uploads/elsewhere"},
      {"unparsable", "http://[::1/v1/uploads/elsewhere"},
  };
  for (const auto& c : cases) {
    queue_meeting(c.id, true, 2);
    auto merged = queue().merge_pending(c.id, testing::short_config().max_merge_bytes);
    ASSERT_TRUE(merged.has_value() && merged->size() == 1u);
    ASSERT_TRUE(queue().save_tus_state((*merged)[0], c.location).has_value());
  }
  testing::StandinAnswer beyond = testing::on("HEAD", answer(200));
  beyond.headers["Upload-Offset"] = "99999999";
  api_.script_tus({beyond});

  auto engine = make_engine();
  engine->set_token(kToken);
  engine->resume_pending();
  ASSERT_TRUE(eventually([&] {
    return std::none_of(cases.begin(), cases.end(),
                        [&](const Case& c) { return std::filesystem::exists(root() / c.id); });
  }));
  auto uploads = api_.tus_uploads();
  ASSERT_EQ(uploads.size(), cases.size());
  for (const auto& up : uploads) {
    SCOPED_TRACE(up.metadata.at("meetingId"));
    ASSERT_TRUE(up.size.has_value());
    EXPECT_EQ(up.offset, *up.size);
    std::vector<int16_t> samples = decode(up.read_bytes());
    EXPECT_EQ(samples.size(), 2u * 16000);
    EXPECT_TRUE(is_sequence(samples, 0));
  }
  EXPECT_TRUE(sink_->errors().empty());
}

}  // namespace
}  // namespace lumarelle
