// The upload client against a scripted tus peer: exact answers, retries and what is sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "support/node_server.h"
#include "tus/tus_client.h"
#include "tus_test_util.h"

namespace lumarelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tus_test::run;

// 5,242,880 bytes is 5 × 1,048,576: the largest body the client sends in one PATCH, as
// FileIsSentInFiveMebibytePieces checks.
constexpr uint64_t kPiece = 5'242'880;

// Each test gets a fresh scripted server, one HTTP client, a TusClient for <base>/v1/uploads
// signed with "tok-123", and a temporary directory; the members are built in declaration order, so
// the server is up before SetUp runs.
class TusScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 means the server did not start; the ASSERT ends the test before the body runs.
    ASSERT_NE(server_.port(), 0);
    auto made = TusClient::make(http_, endpoint(), "tok-123");
    ASSERT_TRUE(made.has_value());
    client_.emplace(std::move(*made));
  }

  std::string endpoint() const { return server_.base_url() + "/v1/uploads"; }
  TusClient& client() { return *client_; }

  // Answers are keyed by method; the tests rely on each listed answer serving that method's next
  // request in order, after which the server takes its normal path. An answer marked sticky stays
  // in place.
  void script(const json& answers) {
    http::Request r{"POST", server_.base_url() + "/_script", {}, http::Body::from(answers.dump())};
    auto a = http_->send_blocking(std::move(r));
    // An ASSERT inside a void helper only leaves the helper; the test goes on with the failure
    // recorded.
    ASSERT_TRUE(a.has_value() && a->status == 204);
  }

  json get(const std::string& path) {
    auto a = http_->send_blocking({"GET", server_.base_url() + path, {}, {}});
    EXPECT_TRUE(a.has_value() && a->body.has_value());
    // A missing answer or body is recorded by the EXPECT and parses as JSON null, so the caller's
    // checks fail instead of throwing.
    return json::parse(a->body.value_or("null"));
  }
  // Each entry holds method, path, lower-cased headers and body length; the tests expect only
  // upload traffic in it, not the /_ control requests.
  json log() { return get("/_log"); }
  // Only the requests of one method.
  json requests(const std::string& method) {
    json out = json::array();
    for (const auto& e : log()) {
      if (e["method"] == method) out.push_back(e);
    }
    return out;
  }

  // Creates an upload on the scripted server's normal path and answers its address.
  std::string created(uint64_t length) {
    // On failure the EXPECT records the error and "" is answered, so later steps fail visibly.
    auto c = run(client().create(length, {}));
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
  }

  // Named f<size>, so two calls with one size write the same path again with the same pattern.
  std::filesystem::path file_of(size_t size) {
    auto path = dir_.path() / std::string("f").append(std::to_string(size));
    tus_test::write_file(path, tus_test::pattern(size));
    return path;
  }

  testing::NodeServer server_{"tus_scripted.mjs"};
  std::shared_ptr<http::Client> http_ = http::Client::create();
  std::optional<TusClient> client_;
  tus_test::TempDir dir_;
};

TEST_F(TusScriptedTest, CreationSendsLengthMetadataAndToken) {
  // The metadata map holds a key with an empty value to check how it is encoded.
  auto location = run(client().create(12, {{"empty", ""}, {"meetingId", "m1"}}));
  ASSERT_TRUE(location.has_value()) << location.error();
  EXPECT_EQ(*location, server_.base_url() + "/v1/uploads/u1");
  json posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  const json& h = posts[0]["headers"];
  EXPECT_EQ(h["tus-resumable"], "1.0.0");
  EXPECT_EQ(h["upload-length"], "12");
  // Each pair is the key, a space and the encoded value, and pairs are joined by commas; the empty
  // value leaves just the key and its space.
  EXPECT_EQ(h["upload-metadata"], "empty ,meetingId bTE=");
  // Creation sends no body, so the length is 0 and the upload's size travels in Upload-Length.
  EXPECT_EQ(h["content-length"], "0");
  EXPECT_EQ(h["authorization"], "Bearer tok-123");
  EXPECT_EQ(posts[0]["path"], "/v1/uploads");
}

TEST_F(TusScriptedTest, CreationAnswers) {
  const std::string base = server_.base_url();
  struct Case {
    const char* name;
    json answer;
    TusResult<std::string> expected;
  };
  // A Location with a byte above 0x7E counts as missing; "files/u9" replaces the last segment of
  // /v1/uploads, giving /v1/files/u9; an absolute URL comes back with scheme and host lower-cased,
  // the default port 80 dropped and "a/../b" reduced to "b".
  const std::vector<Case> cases = {
      {"no Location",
       {{"status", 201}},
       std::unexpected(TusError::Interrupted{"201 without Location"})},
      {"byte above 0x7E",
       {{"status", 201}, {"headers", {{"Location", "/v1/uploads/caf\u00e9"}}}},
       std::unexpected(TusError::Interrupted{"201 without Location"})},
      {"absolute path",
       {{"status", 201}, {"headers", {{"Location", "/elsewhere/u9"}}}},
       base + "/elsewhere/u9"},
      {"relative path",
       {{"status", 201}, {"headers", {{"Location", "files/u9"}}}},
       base + "/v1/files/u9"},
      {"absolute address",
       {{"status", 201}, {"headers", {{"Location", "HTTP://Example.COM:80/a/../b"}}}},
       "http://example.com/b"},
      {"unresolvable",
       {{"status", 201}, {"headers", {{"Location", "http://[::1/x"}}}},
       std::unexpected(TusError::Interrupted{"bad Location: invalid IPv6 address"})},
      {"200 instead of 201",
       {{"status", 200}, {"headers", {{"Location", "/v1/uploads/u9"}}}, {"body", "made it"}},
       std::unexpected(TusError::Refused{200, "made it"})},
      {"401", {{"status", 401}, {"body", "who?"}}, std::unexpected(TusError::NotSignedIn{})},
      {"403", {{"status", 403}}, std::unexpected(TusError::NotSignedIn{})},
      {"503",
       {{"status", 503}},
       std::unexpected(TusError::Interrupted{"HTTP 503 Service Unavailable"})},
      {"unreadable body",
       {{"status", 400}, {"brokenBody", true}},
       std::unexpected(TusError::Refused{400, ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scripted answer per case, so each create() meets exactly that answer.
    script({{"POST", {c.answer}}});
    EXPECT_EQ(run(client().create(1, {})), c.expected);
  }
}

TEST_F(TusScriptedTest, OffsetQueryAnswers) {
  const std::string location = created(100);
  const TusError no_offset = TusError::Interrupted{"HEAD without Upload-Offset"};
  struct Case {
    const char* name;
    json answer;
    TusResult<std::optional<uint64_t>> expected;
  };
  // Upload-Offset takes at most one leading plus and digits up to 18446744073709551615 (2^64 − 1);
  // one more overflows and counts as missing. 404 and 410 answer an empty optional, meaning the
  // server does not know the upload, rather than an error.
  const std::vector<Case> cases = {
      {"200",
       {{"status", 200}, {"headers", {{"Upload-Offset", "42"}}}},
       std::optional<uint64_t>(42)},
      {"204 with plus",
       {{"status", 204}, {"headers", {{"Upload-Offset", "+5"}}}},
       std::optional<uint64_t>(5)},
      {"largest",
       {{"status", 200}, {"headers", {{"Upload-Offset", "18446744073709551615"}}}},
       std::optional<uint64_t>(18446744073709551615u)},
      {"too large",
       {{"status", 200}, {"headers", {{"Upload-Offset", "18446744073709551616"}}}},
       std::unexpected(no_offset)},
      {"minus",
       {{"status", 200}, {"headers", {{"Upload-Offset", "-5"}}}},
       std::unexpected(no_offset)},
      {"fraction",
       {{"status", 200}, {"headers", {{"Upload-Offset", "5.0"}}}},
       std::unexpected(no_offset)},
      {"two plus",
       {{"status", 200}, {"headers", {{"Upload-Offset", "++5"}}}},
       std::unexpected(no_offset)},
      {"inner space",
       {{"status", 200}, {"headers", {{"Upload-Offset", "5 0"}}}},
       std::unexpected(no_offset)},
      {"only plus",
       {{"status", 200}, {"headers", {{"Upload-Offset", "+"}}}},
       std::unexpected(no_offset)},
      {"missing", {{"status", 200}}, std::unexpected(no_offset)},
      {"404", {{"status", 404}}, std::optional<uint64_t>()},
      {"410", {{"status", 410}}, std::optional<uint64_t>()},
      {"401", {{"status", 401}}, std::unexpected(TusError::NotSignedIn{})},
      {"500",
       {{"status", 500}},
       std::unexpected(TusError::Interrupted{"HTTP 500 Internal Server Error"})},
      {"418 body not read",
       {{"status", 418}, {"body", "teapot"}},
       std::unexpected(TusError::Refused{418, ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"HEAD", {c.answer}}});
    EXPECT_EQ(run(client().offset(location)), c.expected);
  }
  // Every case made exactly one HEAD, so the log holds one per case; the first is checked for the
  // protocol version and the token.
  auto heads = requests("HEAD");
  ASSERT_EQ(heads.size(), cases.size());
  EXPECT_EQ(heads[0]["headers"]["tus-resumable"], "1.0.0");
  EXPECT_EQ(heads[0]["headers"]["authorization"], "Bearer tok-123");
}

TEST_F(TusScriptedTest, LocationThatIsNotAbsoluteIsRefusedWithoutSending) {
  // Both a relative location and an empty one are refused locally with status 0, and the empty log
  // afterwards shows nothing was sent.
  EXPECT_EQ(run(client().offset("/v1/uploads/u1")),
            TusResult<std::optional<uint64_t>>(
                std::unexpected(TusError::Refused{0, "relative URL without a base"})));
  EXPECT_EQ(
      run(client().patch("", 0, http::Body::from("x"))),
      TusResult<uint64_t>(std::unexpected(TusError::Refused{0, "relative URL without a base"})));
  EXPECT_TRUE(log().empty());
}

TEST_F(TusScriptedTest, PatchAnswers) {
  const std::string location = created(100);
  struct Case {
    const char* name;
    json answer;
    TusResult<uint64_t> expected;
  };
  // 409 is Interrupted with the client's own text and no body, while 413 is Refused with the
  // server's body.
  const std::vector<Case> cases = {
      {"204", {{"status", 204}, {"headers", {{"Upload-Offset", "3"}}}}, 3u},
      {"200 with plus", {{"status", 200}, {"headers", {{"Upload-Offset", "+7"}}}}, 7u},
      {"no offset",
       {{"status", 204}},
       std::unexpected(TusError::Interrupted{"PATCH without Upload-Offset"})},
      {"minus",
       {{"status", 204}, {"headers", {{"Upload-Offset", "-5"}}}},
       std::unexpected(TusError::Interrupted{"PATCH without Upload-Offset"})},
      {"409",
       {{"status", 409}, {"body", "mismatch"}},
       std::unexpected(TusError::Interrupted{"offset mismatch (409)"})},
      {"413",
       {{"status", 413}, {"body", "too big"}},
       std::unexpected(TusError::Refused{413, "too big"})},
      {"403", {{"status", 403}, {"body", "no"}}, std::unexpected(TusError::NotSignedIn{})},
      {"429",
       {{"status", 429}},
       std::unexpected(TusError::Interrupted{"HTTP 429 Too Many Requests"})},
      {"unreadable body",
       {{"status", 460}, {"brokenBody", true}},
       std::unexpected(TusError::Refused{460, ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"PATCH", {c.answer}}});
    EXPECT_EQ(run(client().patch(location, 0, http::Body::from("abc"))), c.expected);
  }
  auto patches = requests("PATCH");
  ASSERT_EQ(patches.size(), cases.size());
  // The PATCH carries the tus content type, the offset passed in (0) and a length of 3, the size
  // of "abc".
  EXPECT_EQ(patches[0]["headers"]["content-type"], "application/offset+octet-stream");
  EXPECT_EQ(patches[0]["headers"]["upload-offset"], "0");
  EXPECT_EQ(patches[0]["headers"]["content-length"], "3");
  EXPECT_EQ(patches[0]["length"], 3);
}

TEST_F(TusScriptedTest, TransportFailureIsInterruptedWithTheClientText) {
  // The reset stays in place, so also curl's own single retry on a fresh connection fails.
  const std::string location = created(100);
  script({{"PATCH", {{{"reset", true}, {"sticky", true}}}}});
  // A 1 MiB body is sent to the location that resets every PATCH.
  auto r = run(client().patch(location, 0, http::Body::from(std::string(1 << 20, 'x'))));
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get<TusError::Interrupted>();
  ASSERT_NE(e, nullptr) << r.error();
  EXPECT_FALSE(e->message.empty());

  // Port 1 on loopback is expected to have no listener, so the connection fails and is reported as
  // Interrupted.
  auto closed = TusClient::make(http_, "http://127.0.0.1:1/v1/uploads", std::nullopt);
  auto c = run(closed->create(0, {}));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<TusError::Interrupted>()) << c.error();
}

TEST_F(TusScriptedTest, EmptyFileIsOneCreationAndNoPatch) {
  std::vector<std::string> created_at;
  // Arguments: the file, metadata, no stored location, an attempt limit of 4 and the callback that
  // receives the new upload's address.
  auto r = run(client().upload(file_of(0), {{"k", "v"}}, std::nullopt, 4,
                               [&](const std::string& l) { created_at.push_back(l); }));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(created_at, std::vector<std::string>{server_.base_url() + "/v1/uploads/u1"});
  json l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["method"], "POST");
  EXPECT_EQ(l[0]["headers"]["upload-length"], "0");
}

TEST_F(TusScriptedTest, FileIsSentInFiveMebibytePieces) {
  // 12,582,912 = 2 × 5,242,880 + 2,097,152, so three PATCHes of those lengths at offsets 0,
  // 5242880 and 10485760.
  auto r = run(client().upload(file_of(12'582'912), {}, std::nullopt, 4, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error();
  json patches = requests("PATCH");
  ASSERT_EQ(patches.size(), 3u);
  const uint64_t lengths[] = {kPiece, kPiece, 2'097'152};
  const char* offsets[] = {"0", "5242880", "10485760"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(patches[i]["length"], lengths[i]);
    EXPECT_EQ(patches[i]["headers"]["upload-offset"], offsets[i]);
    EXPECT_EQ(patches[i]["headers"]["authorization"], "Bearer tok-123");
  }
  // /_uploads reports what the server stored per upload; u1 is the first upload the server makes.
  EXPECT_EQ(get("/_uploads")["u1"]["offset"], 12'582'912);
}

TEST_F(TusScriptedTest, StoredLocationTheServerForgotStartsANewUpload) {
  // For both statuses the stored location is dropped: a new upload is created and announced, and
  // the file is sent to it from 0.
  for (int status : {404, 410}) {
    SCOPED_TRACE(status);
    script({{"HEAD", {{{"status", status}}}}});
    std::vector<std::string> created_at;
    auto r = run(client().upload(file_of(10), {}, server_.base_url() + "/v1/uploads/gone", 4,
                                 [&](const std::string& l) { created_at.push_back(l); }));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(created_at.size(), 1u);
    EXPECT_NE(created_at[0], server_.base_url() + "/v1/uploads/gone");
    json patches = requests("PATCH");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back()["headers"]["upload-offset"], "0");
    // The last PATCH went to the new upload, compared by its last path segment.
    EXPECT_EQ(patches.back()["path"],
              "/v1/uploads/" + created_at[0].substr(created_at[0].rfind('/') + 1));
  }
}

TEST_F(TusScriptedTest, StoredLocationResumesAtTheServerOffset) {
  const auto path = file_of(12'582'912);
  // The one POST is made here; upload() below must not make another.
  const std::string location = created(12'582'912);
  // The server holds the first piece already.
  auto first = tus_test::pattern(12'582'912);
  auto piece = std::vector<uint8_t>(first.begin(), first.begin() + kPiece);
  ASSERT_TRUE(run(client().patch(location, 0, http::Body::from(piece))).has_value());

  bool called = false;
  auto r = run(client().upload(path, {}, location, 4, [&](const std::string&) { called = true; }));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(called);
  json patches = requests("PATCH");
  // patches[0] is the piece sent by hand; upload() asks the offset with HEAD, finds 5242880 and
  // sends only the last two pieces.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[1]["headers"]["upload-offset"], "5242880");
  EXPECT_EQ(patches[2]["headers"]["upload-offset"], "10485760");
  EXPECT_EQ(requests("POST").size(), 1u);
}

TEST_F(TusScriptedTest, StoredLocationAlreadyCompleteSendsNothingMore) {
  // The server reports 10 bytes, the whole file, so upload() succeeds with no PATCH and no POST.
  script({{"HEAD", {{{"status", 200}, {"headers", {{"Upload-Offset", "10"}}}}}}});
  auto r = run(client().upload(file_of(10), {}, server_.base_url() + "/v1/uploads/u7", 4, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(requests("PATCH").empty());
  EXPECT_TRUE(requests("POST").empty());
}

// A stored location that cannot be this file's upload is treated as none: a new upload is
// created, announced through on_created, and the whole file is sent to it. Such a location is
// one at which the server holds more than the file's size, or one that is no absolute http or
// https URL (which could never be queried, so the file would otherwise wait for ever).
TEST_F(TusScriptedTest, StoredLocationThatCannotBeThisUploadStartsANewOne) {
  // 5000 is beyond the 100-byte file; only the http case is asked with HEAD (one HEAD), while
  // every other location is set aside without a request.
  const json beyond = {{"status", 200}, {"headers", {{"Upload-Offset", "5000"}}}};
  struct Case {
    const char* name;
    std::string location;
    size_t heads;
  };
  const std::vector<Case> cases = {
      {"offset beyond the size", server_.base_url() + "/v1/uploads/u7", 1},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/v1/uploads/u7", 0},
      {"file", "file:///v1/uploads/u7", 0},
      {"relative", "/v1/uploads/u7", 0},
      {"unparsable", "http://[::1/v1/uploads/u7", 0},
      {"empty", "", 0},
  };
  const auto path = file_of(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"HEAD", {beyond}}});
    const size_t heads_before = requests("HEAD").size();
    std::vector<std::string> created_at;
    auto r = run(client().upload(path, {}, c.location, 4,
                                 [&](const std::string& l) { created_at.push_back(l); }));
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(requests("HEAD").size() - heads_before, c.heads);
    EXPECT_EQ(created_at.size(), 1u);
    if (created_at.empty()) continue;
    const std::string id = created_at[0].substr(created_at[0].rfind('/') + 1);
    EXPECT_EQ(get("/_uploads")[id]["offset"], 100);  // the whole file, from offset 0
  }
}

TEST_F(TusScriptedTest, ServerOffsetOutOfRangeIsRefused) {
  struct Case {
    const char* reported;
    std::string body;
  };
  // The file is 10 bytes sent from 0: a reported 0 shows no progress, and 11 is more than was
  // sent; both are refused locally with status 0.
  const Case cases[] = {{"0", "server reported offset 0 after 0"},
                        {"11", "server reported offset 11 after 0"}};
  for (const auto& c : cases) {
    script({{"PATCH", {{{"status", 204}, {"headers", {{"Upload-Offset", c.reported}}}}}}});
    auto r = run(client().upload(file_of(10), {}, std::nullopt, 4, nullptr));
    EXPECT_EQ(r, TusResult<void>(std::unexpected(TusError::Refused{0, c.body})));
  }
}

TEST_F(TusScriptedTest, FourInterruptedPatchesWaitAndGiveUp) {
  json busy = {{"status", 503}};
  // Four 503 answers for PATCH; HEAD takes the normal path and reports offset 0 between tries,
  // with waits doubling from 400 ms.
  script({{"PATCH", {busy, busy, busy, busy}}});
  auto started = std::chrono::steady_clock::now();
  auto r = run(client().upload(file_of(100), {}, std::nullopt, 4, nullptr));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(
      r, TusResult<void>(std::unexpected(TusError::Interrupted{"HTTP 503 Service Unavailable"})));
  EXPECT_GE(took, 2800ms);  // 400 + 800 + 1600 ms
  // The upper bound leaves room for a slow machine while still catching an extra wait.
  EXPECT_LT(took, 6000ms);
  std::vector<std::string> methods;
  for (const auto& e : log())
    methods.push_back(e["method"]);
  // No HEAD follows the fourth PATCH: once the limit is reached the last error is returned.
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "PATCH", "HEAD", "PATCH", "HEAD", "PATCH",
                                               "HEAD", "PATCH"}));
}

TEST_F(TusScriptedTest, InterruptedPatchContinuesAtTheOffsetTheServerReports) {
  // The server stores the first piece but answers 500; the query then reports its offset.
  script({{"PATCH", {{{"apply", true}, {"status", 500}}}}});
  auto r = run(client().upload(file_of(12'582'912), {}, std::nullopt, 4, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> offsets;
  for (const auto& p : requests("PATCH"))
    offsets.push_back(p["headers"]["upload-offset"]);
  // The second PATCH goes out at 5242880, the offset the HEAD reported, rather than repeating the
  // first piece.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "5242880", "10485760"}));
}

TEST_F(TusScriptedTest, ProgressReportedByTheQueryDoesNotResetTheAttempts) {
  json stored_but_failed = {{"apply", true}, {"status", 500}};
  script({{"PATCH", {stored_but_failed, stored_but_failed}}});
  // With a limit of 2, both PATCHes store a piece yet fail; the test expects the upload to end
  // with the second error rather than count the progress as a reason to keep going.
  auto r = run(client().upload(file_of(12'582'912), {}, std::nullopt, 2, nullptr));
  EXPECT_EQ(
      r, TusResult<void>(std::unexpected(TusError::Interrupted{"HTTP 500 Internal Server Error"})));
  EXPECT_EQ(requests("PATCH").size(), 2u);
}

TEST_F(TusScriptedTest, QueryAfterAnInterruption) {
  struct Case {
    const char* name;
    json head;
    TusResult<void> expected;
    size_t patches;
  };
  const std::vector<Case> cases = {
      {"forgotten",
       {{"status", 404}},
       std::unexpected(TusError::Interrupted{"upload expired on the server"}),
       1},
      {"gone",
       {{"status", 410}},
       std::unexpected(TusError::Interrupted{"upload expired on the server"}),
       1},
      {"not signed in", {{"status", 401}}, std::unexpected(TusError::NotSignedIn{}), 1},
      {"refused", {{"status", 400}}, std::unexpected(TusError::Refused{400, ""}), 1},
      // An interrupted query is dropped; the next PATCH goes out at the unchanged offset.
      {"interrupted", {{"status", 503}}, TusResult<void>(), 2},
      // The reported offset is taken without a check against the sent one: at the size, done.
      {"at the size",
       {{"status", 200}, {"headers", {{"Upload-Offset", "100"}}}},
       TusResult<void>(),
       1},
      // Beyond the size the server cannot hold this file: never a success.
      {"beyond the size",
       {{"status", 200}, {"headers", {{"Upload-Offset", "1000"}}}},
       std::unexpected(TusError::Refused{0, "server reported offset 1000 beyond the size 100"}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requests("PATCH").size();
    // Each case scripts one failing PATCH (502) and the answer to the HEAD that follows it, on a
    // fresh 100-byte upload.
    script({{"PATCH", {{{"status", 502}}}}, {"HEAD", {c.head}}});
    auto r = run(client().upload(file_of(100), {}, std::nullopt, 4, nullptr));
    EXPECT_EQ(r, c.expected);
    json patches = requests("PATCH");
    // Only the interrupted query leads to a second PATCH; every other answer ends the upload after
    // the first.
    ASSERT_EQ(patches.size() - before, c.patches);
    // Nothing was stored, so the last PATCH of every case starts at 0.
    EXPECT_EQ(patches.back()["headers"]["upload-offset"], "0");
  }
}

TEST_F(TusScriptedTest, SignInOrRefusalFromAPatchEndsAtOnce) {
  // 401 and 400 from a PATCH end the upload at once, with no HEAD and no retry.
  script({{"PATCH", {{{"status", 401}}}}});
  EXPECT_EQ(run(client().upload(file_of(100), {}, std::nullopt, 4, nullptr)),
            TusResult<void>(std::unexpected(TusError::NotSignedIn{})));
  script({{"PATCH", {{{"status", 400}, {"body", "no such thing"}}}}});
  EXPECT_EQ(run(client().upload(file_of(100), {}, std::nullopt, 4, nullptr)),
            TusResult<void>(std::unexpected(TusError::Refused{400, "no such thing"})));
  // One PATCH for each of the two uploads.
  EXPECT_EQ(requests("PATCH").size(), 2u);
  EXPECT_TRUE(requests("HEAD").empty());
}

TEST_F(TusScriptedTest, ResetMidPatchIsRetried) {
  // Two PATCHes are reset mid-request; the third takes the normal path and the upload completes.
  script({{"PATCH", {{{"reset", true}}, {{"reset", true}}}}});
  auto r = run(client().upload(file_of(12'582'912), {}, std::nullopt, 4, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(get("/_uploads")["u1"]["offset"], 12'582'912);
}

TEST_F(TusScriptedTest, FailuresOfTheFirstStepsAreReturnedUnchanged) {
  // A failing POST and a failing first HEAD are returned as they came, with no retry and no PATCH.
  script({{"POST", {{{"status", 503}}}}});
  EXPECT_EQ(
      run(client().upload(file_of(10), {}, std::nullopt, 4, nullptr)),
      TusResult<void>(std::unexpected(TusError::Interrupted{"HTTP 503 Service Unavailable"})));
  script({{"HEAD", {{{"status", 502}}}}});
  EXPECT_EQ(run(client().upload(file_of(10), {}, server_.base_url() + "/v1/uploads/x", 4, nullptr)),
            TusResult<void>(std::unexpected(TusError::Interrupted{"HTTP 502 Bad Gateway"})));
  // The single POST is the first upload's; the second, with a stored location, stopped at its
  // failed HEAD without creating an upload.
  EXPECT_EQ(requests("POST").size(), 1u);
  EXPECT_TRUE(requests("PATCH").empty());
}

TEST_F(TusScriptedTest, MissingFileIsRefusedLocally) {
  auto missing = dir_.path() / "missing.wav";
  EXPECT_EQ(run(client().upload(missing, {}, std::nullopt, 4, nullptr)),
            TusResult<void>(std::unexpected(
                TusError::Refused{0, "read " + missing.string() + ": No such file or directory"})));
  EXPECT_TRUE(log().empty());
}

// Only a regular file is uploaded: a FIFO is refused without waiting for a writer, a
// directory before anything is sent, and a link (even to a real file) is not followed.
TEST_F(TusScriptedTest, FileThatIsNotRegularIsRefusedLocally) {
  const auto fifo = dir_.path() / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto directory = dir_.path() / "dir.wav";
  std::filesystem::create_directory(directory);
  const auto link = dir_.path() / "link.wav";
  // The link points at a regular 10-byte file, yet it must be refused as well.
  std::filesystem::create_symlink(file_of(10), link);
  for (const auto& path : {fifo, directory, link}) {
    SCOPED_TRACE(path);
    // Run on another thread, so an open that waits on the FIFO cannot block the test thread past
    // the 30 s check.
    auto upload = std::async(std::launch::async, [&] {
      return run(client().upload(path, {}, std::nullopt, 4, nullptr));
    });
    if (upload.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the upload waits on the FIFO";
      // A writer that comes and goes lets a waiting open go on, so the test can end.
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // Every kind gets the same refusal text and status 0.
    EXPECT_EQ(upload.get(), TusResult<void>(std::unexpected(TusError::Refused{
                                0, "read " + path.string() + ": not a regular file"})));
  }
  // No request reached the server for any of the three paths.
  EXPECT_TRUE(log().empty());
}

TEST_F(TusScriptedTest, NoTokenNoAuthorization) {
  // A client made without a token must send no Authorization header on any request.
  auto anonymous = TusClient::make(http_, endpoint(), std::nullopt);
  ASSERT_TRUE(run(anonymous->upload(file_of(10), {}, std::nullopt, 4, nullptr)).has_value());
  for (const auto& e : log())
    EXPECT_FALSE(e["headers"].contains("authorization")) << e.dump();
}

}  // namespace
}  // namespace lumarelle
