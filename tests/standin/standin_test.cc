// The API stand-in answers as scripted and records what it received, seen through plain curl
// requests.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/api_standin.h"

namespace lumarelle::testing {
namespace {

struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Returning size * n tells curl every byte was taken; any smaller count would make curl abort the
// transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per raw header line, including the status line and the blank line that ends
// the headers; those lines have no colon and are skipped.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Names are lowered so tests can look up "location" or "upload-offset" whatever case the
    // server used.
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // Trims leading spaces and the trailing CR/LF, so "Upload-Offset: 5\r\n" is stored as
    // "upload-offset" -> "5"; a repeated header overwrites the earlier value.
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Runs one blocking request and returns whatever came back; rc says whether the exchange itself
// worked, so a dropped connection shows up as rc != CURLE_OK with status left at 0.
Reply request(const std::string& method, const std::string& url, const std::string& body,
              const std::vector<std::string>& header_lines) {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : header_lines)
    headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "HEAD") {
    // HEAD must go through NOBODY, not CUSTOMREQUEST, or curl would wait for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      // The body is passed by pointer, so it must outlive curl_easy_perform; it does, being a
      // caller's reference.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      // An explicit size is needed because bodies such as the WAV bytes contain NULs, which would
      // cut a strlen-based length short.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
  }
  r.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

class StandinTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before any request is sent to a server that is not
  // listening.
  void SetUp() override { ASSERT_TRUE(api_.running()); }

  Reply post_chunk(const std::string& meeting, const std::string& query, const std::string& body,
                   const std::string& token = "t1") {
    std::vector<std::string> headers = {"Content-Type: audio/wav"};
    // An empty token leaves out the Authorization header entirely rather than sending an empty
    // bearer.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return request("POST", api_.base_url() + "/v1/meetings/" + meeting + "/audio?" + query, body,
                   headers);
  }

  // Takes the extra headers by value, appends the tus protocol version and the fixed token t1, and
  // returns the whole list.
  std::vector<std::string> tus_headers(std::vector<std::string> more = {}) {
    more.push_back("Tus-Resumable: 1.0.0");
    more.push_back("Authorization: Bearer t1");
    return more;
  }

  ApiStandin api_;
};

TEST_F(StandinTest, StoresALiveChunkWithItsQueryHeadersAndBytes) {
  api_.set_token("t1");
  // The explicit length 12 keeps the embedded NUL bytes, which a plain C-string constructor would
  // stop at.
  std::string wav = std::string("RIFF\x24\x00\x00\x00WAVE", 12) + std::string(100, '\x7f');
  EXPECT_EQ(post_chunk("m-1_a", "offsetMs=6000&sources=bm-s", wav).status, 201);
  EXPECT_EQ(post_chunk("m-1_a", "offsetMs=12000", "x").status, 201);

  // Two chunks were accepted, so waiting for two succeeds, while waiting briefly for a third must
  // time out.
  EXPECT_TRUE(api_.wait_for_stored(2, std::chrono::seconds(5), "m-1_a"));
  EXPECT_FALSE(api_.wait_for_stored(3, std::chrono::milliseconds(50), "m-1_a"));
  auto chunks = api_.stored_chunks("m-1_a");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].meeting_id, "m-1_a");
  EXPECT_EQ(chunks[0].offset_ms, "6000");
  EXPECT_EQ(chunks[0].sources, "bm-s");
  EXPECT_EQ(chunks[0].query, "offsetMs=6000&sources=bm-s");
  EXPECT_EQ(chunks[0].content_type, "audio/wav");
  EXPECT_EQ(chunks[0].authorization, "Bearer t1");
  EXPECT_EQ(chunks[0].bytes, std::vector<uint8_t>(wav.begin(), wav.end()));
  EXPECT_EQ(chunks[1].offset_ms, "12000");
  // The second chunk's query has no sources parameter, so the field stays empty rather than
  // holding "".
  EXPECT_EQ(chunks[1].sources, std::nullopt);
  EXPECT_TRUE(api_.stored_chunks("other").empty());
}

TEST_F(StandinTest, ChecksTheBearerToken) {
  struct Case {
    std::optional<std::string> expected;
    int refused_status;
    std::string sent;  // "" sends no Authorization header
    long status;
  };
  // Each case sets the expected token and the status used to refuse; with no expected token, any
  // Authorization, or none, is accepted.
  const Case cases[] = {
      {"t1", 401, "t1", 201}, {"t1", 401, "t2", 401},       {"t1", 401, "", 401},
      {"t1", 403, "t2", 403}, {std::nullopt, 401, "", 201}, {std::nullopt, 401, "any", 201},
  };
  for (const auto& c : cases) {
    api_.set_token(c.expected, c.refused_status);
    EXPECT_EQ(post_chunk("m", "offsetMs=0", "x", c.sent).status, c.status)
        << "expected " << c.expected.value_or("(none)") << ", sent '" << c.sent << "'";
  }
}

TEST_F(StandinTest, AnswersTheScriptInOrderThenTheDefault) {
  StandinAnswer unavailable = answer(503);
  unavailable.times = 2;
  // Each entry answers one request in turn, times = 2 makes the 503 answer twice, and once the
  // script runs out the default 201 returns.
  api_.script_audio({answer_detail(400, "bad chunk"), unavailable, reset_connection(),
                     slow(300, 201), answer(500, "plain text")});

  Reply r = post_chunk("m", "offsetMs=0", "a");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"bad chunk"})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  r = post_chunk("m", "offsetMs=6000", "b");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(post_chunk("m", "offsetMs=12000", "c").status, 503);
  r = post_chunk("m", "offsetMs=18000", "d");
  EXPECT_NE(r.rc, CURLE_OK);  // no answer at all
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_chunk("m", "offsetMs=24000", "e").status, 201);
  // The slow entry must hold its 201 back for at least the scripted 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  r = post_chunk("m", "offsetMs=30000", "f");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "plain text");
  EXPECT_EQ(post_chunk("m", "offsetMs=36000", "g").status, 201);

  auto seen = api_.chunks("m");
  std::vector<int> statuses;
  for (const auto& c : seen)
    statuses.push_back(c.status);
  // Traced through the script: 400, 503, 503, the reset recorded as 0, the slow 201, 500, then the
  // default 201.
  EXPECT_EQ(statuses, (std::vector<int>{400, 503, 503, 0, 201, 500, 201}));
  // Only the two 201 answers count as stored; refused and dropped chunks are recorded but not
  // stored.
  EXPECT_EQ(api_.stored_chunks("m").size(), 2u);
  // The six scripted answers are 400, two 503s, the reset, the slow 201 and the 500; the final
  // default 201 is not counted.
  EXPECT_EQ(api_.stats().audio_faults["scripted"], 6u);
}

TEST_F(StandinTest, EndsAMeetingFromAnOffsetOrAfterStoredChunks) {
  // Meeting a accepts offsets below 12000 and answers 409 from 12000 on; meeting b ends once two
  // chunks are stored.
  api_.end_meeting_from_offset("a", 12000);
  api_.end_meeting_after_stored("b", 2);
  EXPECT_EQ(post_chunk("a", "offsetMs=0", "x").status, 201);
  EXPECT_EQ(post_chunk("a", "offsetMs=6000", "x").status, 201);
  Reply r = post_chunk("a", "offsetMs=12000", "x");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(post_chunk("a", "offsetMs=18000", "x").status, 409);
  EXPECT_EQ(post_chunk("c", "offsetMs=18000", "x").status, 201);  // other meetings go on

  EXPECT_EQ(post_chunk("b", "offsetMs=0", "x").status, 201);
  EXPECT_EQ(post_chunk("b", "offsetMs=6000", "x").status, 201);
  EXPECT_EQ(post_chunk("b", "offsetMs=12000", "x").status, 409);
  // After b has ended, even a lower offset such as 1000 is refused.
  EXPECT_EQ(post_chunk("b", "offsetMs=1000", "x").status, 409);  // ended stays ended

  api_.end_meeting_now("c");
  EXPECT_EQ(post_chunk("c", "offsetMs=24000", "x").status, 409);
}

TEST_F(StandinTest, TakesATusUploadAndShowsItsMetadataAndBytes) {
  api_.set_token("t1");
  // "meetingId" m1, "offsetMs" 6000, "filename" lumarelle-m1-6000.wav, "filetype" audio/wav
  const std::string metadata =
      "meetingId bTE=,offsetMs NjAwMA==,filename bHVtYXJlbGxlLW0xLTYwMDAud2F2,filetype "
      "YXVkaW8vd2F2";
  // Creating an upload of 10 bytes returns its URL in the Location header, which later PATCH and
  // HEAD requests target.
  Reply created = request("POST", api_.base_url() + "/v1/uploads", "",
                          tus_headers({"Upload-Length: 10", "Upload-Metadata: " + metadata}));
  ASSERT_EQ(created.status, 201);
  std::string location = created.headers["location"];
  ASSERT_TRUE(location.starts_with(api_.base_url() + "/v1/uploads/")) << location;

  Reply first =
      request("PATCH", location, "01234",
              tus_headers({"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}));
  EXPECT_EQ(first.status, 204);
  // After 5 bytes from offset 0 the server reports offset 5, and HEAD must agree before the second
  // half is sent.
  EXPECT_EQ(first.headers["upload-offset"], "5");
  Reply head = request("HEAD", location, "", tus_headers());
  EXPECT_EQ(head.headers["upload-offset"], "5");
  EXPECT_EQ(
      request("PATCH", location, "56789",
              tus_headers({"Content-Type: application/offset+octet-stream", "Upload-Offset: 5"}))
          .status,
      204);

  EXPECT_TRUE(api_.wait_for_complete_uploads(1, std::chrono::seconds(5)));
  auto uploads = api_.tus_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(location.ends_with(uploads[0].id));
  EXPECT_EQ(uploads[0].size, 10u);
  EXPECT_EQ(uploads[0].offset, 10u);
  EXPECT_EQ(uploads[0].metadata["meetingId"], "m1");
  EXPECT_EQ(uploads[0].metadata["offsetMs"], "6000");
  EXPECT_EQ(uploads[0].metadata["filename"], "lumarelle-m1-6000.wav");
  EXPECT_EQ(uploads[0].metadata["filetype"], "audio/wav");
  auto bytes = uploads[0].read_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");

  auto log = api_.tus_requests();
  // Four requests were made: POST, PATCH, HEAD and the second PATCH.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].upload_length, "10");
  EXPECT_EQ(log[0].upload_metadata, metadata);
  EXPECT_EQ(log[0].authorization, "Bearer t1");
  EXPECT_EQ(log[1].method, "PATCH");
  EXPECT_EQ(log[1].upload_offset, "0");
  EXPECT_EQ(log[1].status, 204);
  EXPECT_EQ(log[2].method, "HEAD");
}

TEST_F(StandinTest, InjectsScriptedFaultsOnTheTusPath) {
  api_.set_token("t1");
  // Each entry applies to the next request with that method, so the first POST is refused and the
  // second creates the upload.
  api_.script_tus(
      {on("POST", answer(401)), on("PATCH", answer(503)), on("HEAD", reset_connection())});
  EXPECT_EQ(request("POST", api_.base_url() + "/v1/uploads", "", tus_headers({"Upload-Length: 3"}))
                .status,
            401);
  Reply created =
      request("POST", api_.base_url() + "/v1/uploads", "", tus_headers({"Upload-Length: 3"}));
  ASSERT_EQ(created.status, 201);
  std::string location = created.headers["location"];
  auto patch = [&] {
    return request(
        "PATCH", location, "abc",
        tus_headers({"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}));
  };
  EXPECT_EQ(patch().status, 503);
  EXPECT_NE(request("HEAD", location, "", tus_headers()).rc, CURLE_OK);
  // The PATCH entry was used up by the 503, so the retried PATCH goes through and writes all 3
  // bytes.
  EXPECT_EQ(patch().status, 204);
  EXPECT_EQ(api_.tus_uploads().at(0).offset, 3u);
  // A wrong token is refused on the tus path too.
  api_.set_token("t2");
  // The headers still carry t1, which no longer matches t2.
  EXPECT_EQ(request("HEAD", location, "", tus_headers()).status, 401);
}

// A PATCH cut part-way: the tus server keeps what arrived, and the upload resumes from there.
TEST_F(StandinTest, CutsATusPatchPartWayAndKeepsWhatArrived) {
  // 4 MiB of data, cut after 1 MiB, so a correct resume needs an offset strictly between 0 and
  // kSize.
  constexpr std::size_t kSize = 4 << 20;
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i)
    data[i] = static_cast<char>(i * 7 + i / 4096);
  Reply created = request("POST", api_.base_url() + "/v1/uploads", "",
                          tus_headers({"Upload-Length: " + std::to_string(kSize)}));
  ASSERT_EQ(created.status, 201);
  std::string location = created.headers["location"];
  api_.script_tus({on("PATCH", cut_after(1 << 20))});
  Reply cut =
      request("PATCH", location, data,
              tus_headers({"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}));
  EXPECT_NE(cut.rc, CURLE_OK);
  uint64_t offset = 0;
  // The tus server may still be writing what it received when the HEAD arrives.
  for (int i = 0; i < 50; ++i) {
    Reply head = request("HEAD", location, "", tus_headers());
    ASSERT_EQ(head.status, 200);
    offset = std::stoull(head.headers["upload-offset"]);
    if (offset > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(offset, 0u);
  EXPECT_LT(offset, kSize);
  // Sends only the remainder, starting at the offset the server reported.
  Reply rest = request("PATCH", location, data.substr(offset),
                       tus_headers({"Content-Type: application/offset+octet-stream",
                                    "Upload-Offset: " + std::to_string(offset)}));
  EXPECT_EQ(rest.status, 204);
  auto uploads = api_.tus_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  auto bytes = uploads[0].read_bytes();
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == data);
  // Entry 0 is the POST, entry 1 is the cut PATCH, recorded with status 0 because it got no
  // answer.
  EXPECT_EQ(api_.tus_requests().at(1).status, 0);  // the cut PATCH
}

// The same seed gives the same faults; the counts match what was answered; a random sign-in
// refusal lasts until the test sets a token again.
TEST_F(StandinTest, RandomFaultsRepeatWithTheirSeedAndAreCounted) {
  RandomFaults faults;
  faults.seed = 42;
  faults.audio.burst503 = 0.15;
  faults.audio.reset = 0.1;
  faults.audio.slow = 0.1;
  faults.slow_ms = 5;
  auto run = [&] {
    api_.reset();
    api_.set_random_faults(faults);
    std::vector<int> statuses;
    for (int i = 0; i < 60; ++i) {
      // No token is set after reset, and none is sent.
      Reply r = post_chunk("m", "offsetMs=" + std::to_string(i * 6000), "x", "");
      statuses.push_back(r.rc == CURLE_OK ? static_cast<int>(r.status) : 0);
    }
    return statuses;
  };
  auto first = run();
  // Stats are taken before the second run's reset clears them.
  auto stats = api_.stats();
  EXPECT_EQ(first, run());
  int unavailable = 0, resets = 0;
  for (int s : first) {
    unavailable += s == 503;
    resets += s == 0;
  }
  EXPECT_GT(unavailable, 0);
  EXPECT_GT(resets, 0);
  EXPECT_EQ(stats.audio_faults["reset"], static_cast<uint64_t>(resets));
  // Bursts: the first 503 of a burst counts as the fault, the rest of it as burst answers too.
  EXPECT_EQ(stats.audio_faults["burst503"], static_cast<uint64_t>(unavailable));
  EXPECT_GT(stats.audio_faults["slow"], 0u);

  api_.reset();
  api_.set_token("t1");
  RandomFaults refusals;
  refusals.seed = 3;
  refusals.audio.unauthorized = 0.3;
  api_.set_random_faults(refusals);
  int i = 0;
  // With a 0.3 chance per request, a 401 should come well within 100 tries; otherwise the test
  // fails.
  while (post_chunk("m", "offsetMs=0", "x").status != 401)
    ASSERT_LT(++i, 100);
  api_.clear_random_faults();
  // The random refusal revoked t1, so it stays refused after the faults are cleared.
  EXPECT_EQ(post_chunk("m", "offsetMs=0", "x").status, 401);  // revoked: t1 no longer works
  EXPECT_TRUE(api_.stats().token_revoked);
  api_.set_token("t2");
  EXPECT_EQ(post_chunk("m", "offsetMs=0", "x", "t2").status, 201);
}

TEST_F(StandinTest, ResetForgetsEverythingAndStopEndsTheServer) {
  api_.script_audio({answer(503)});
  post_chunk("m", "offsetMs=0", "x");
  ASSERT_EQ(request("POST", api_.base_url() + "/v1/uploads", "", tus_headers({"Upload-Length: 3"}))
                .status,
            201);
  // Reset drops chunks, tus uploads, the request log and the audio script.
  api_.reset();
  EXPECT_TRUE(api_.chunks().empty());
  EXPECT_TRUE(api_.tus_uploads().empty());
  EXPECT_TRUE(api_.tus_requests().empty());
  EXPECT_EQ(post_chunk("m", "offsetMs=0", "x").status, 201);  // the script is gone too

  // The URL is kept before stop so the last request can target the stopped server.
  std::string url = api_.base_url();
  api_.stop();
  EXPECT_NE(request("POST", url + "/v1/meetings/m/audio?offsetMs=0", "x", {}).rc, CURLE_OK);
}

}  // namespace
}  // namespace lumarelle::testing
