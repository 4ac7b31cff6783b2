// The upload client against a real tus server (@tus/server with its file store): what arrives
// on the server's disk is byte for byte the local file.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/node_server.h"
#include "tus/tus_client.h"
#include "tus_test_util.h"

namespace lumarelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tus_test::run;

// Equal to the client's default chunk size, so offsets and PATCH counts can be reasoned about in
// whole pieces.
constexpr uint64_t kPiece = 5'242'880;
const TusClient::Metadata kMetadata = {{"meetingId", "m-2"}, {"filetype", "audio/wav"}};

class TusServerTest : public ::testing::Test {
 protected:
  // A zero port means the node server did not start, and failing in SetUp stops the test before
  // any request is made.
  void SetUp() override { ASSERT_NE(server_.port(), 0); }

  std::string endpoint() const { return server_.base_url() + "/v1/uploads"; }

  TusClient make_client(std::shared_ptr<http::Client> http) {
    auto made = TusClient::make(std::move(http), endpoint(), "token-1");
    // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  std::filesystem::path file_of(size_t size, uint32_t seed) {
    // The size is part of the name, so each size gets its own file.
    auto path = files_.path() / std::string("f").append(std::to_string(size)).append(".wav");
    tus_test::write_file(path, tus_test::pattern(size, seed));
    return path;
  }

  // The server's copy of the upload at `location`.
  std::filesystem::path stored(const std::string& location) const {
    // The server names its file after the last path segment of the location, so that segment is
    // joined to the store directory; the decoded metadata sits beside it with a .json suffix.
    return store_.path() / location.substr(location.rfind('/') + 1);
  }

  json log() {
    // The node server's /_log lists the requests it received, in order, with method and upload
    // offset; parsing falls back to an empty array if the request fails.
    auto a = http_->send_blocking({"GET", server_.base_url() + "/_log", {}, {}});
    EXPECT_TRUE(a.has_value() && a->body.has_value());
    return json::parse(a->body.value_or("[]"));
  }

  tus_test::TempDir store_;
  tus_test::TempDir files_;
  // Declared after store_, and members initialise in declaration order, so the store directory
  // exists when the server is started with its path.
  testing::NodeServer server_{"tus_server.mjs", {store_.path().string()}};
  std::shared_ptr<http::Client> http_ = http::Client::create();
};

TEST_F(TusServerTest, UploadsArriveByteIdentical) {
  const TusClient::Metadata metadata = {{"meetingId", "m-1"},
                                        {"offsetMs", "6000"},
                                        {"filename", "lumarelle-m-1-6000.wav"},
                                        {"filetype", "audio/wav"}};
  // The sizes are empty, exactly 12 MiB, and 40 MiB plus 4321 bytes. With 5 MiB chunks these take
  // 0, 3 (5+5+2) and 9 (eight whole plus a tail) PATCH requests, the total checked below.
  for (size_t size : {size_t{0}, size_t{12'582'912}, size_t{41'943'040 + 4321}}) {
    SCOPED_TRACE(size);
    // Different seeds give each file different bytes.
    auto path = file_of(size, static_cast<uint32_t>(size % 1000 + 3));
    std::string location;
    auto client = make_client(http_);
    auto r = run(client.upload(path, metadata, std::nullopt, 4,
                               [&](const std::string& l) { location = l; }));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The location the server hands back must lie under the creation endpoint.
    ASSERT_TRUE(location.starts_with(endpoint() + "/")) << location;
    EXPECT_EQ(std::filesystem::file_size(stored(location)), size);
    EXPECT_TRUE(tus_test::read_file(stored(location)) == tus_test::read_file(path));

    // The server decoded the metadata as sent.
    json info = json::parse(tus_test::read_file(stored(location).string() + ".json"));
    EXPECT_EQ(info["metadata"]["meetingId"], "m-1");
    EXPECT_EQ(info["metadata"]["filename"], "lumarelle-m-1-6000.wav");
  }
  json l = log();
  size_t patches = 0;
  for (const auto& e : l)
    patches += e["method"] == "PATCH";
  EXPECT_EQ(patches, 0u + 3u + 9u);
}

TEST_F(TusServerTest, StoppedUploadResumesAtTheServerOffset) {
  const size_t size = 41'943'040 + 77;  // eight whole pieces and a tail
  auto path = file_of(size, 11);
  std::string saved;
  {
    // First run: stopped once the server holds at least two pieces.
    auto http = http::Client::create();
    // Held in an optional so it can be destroyed inside this block, before the second run starts.
    std::optional<TusClient> client = make_client(http);
    asio::io_context ctx;
    bool finished = false;
    // co_spawn is used instead of run so the loop can be driven in short slices and left
    // mid-upload.
    asio::co_spawn(
        ctx,
        client->upload(path, kMetadata, std::nullopt, 4, [&](const std::string& l) { saved = l; }),
        [&](std::exception_ptr, TusResult<void>) { finished = true; });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // Polls in 2 ms slices for up to 60 s until the server's file holds at least two pieces, or 10
    // MiB.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      ctx.run_for(2ms);
      if (!saved.empty() && std::filesystem::file_size(stored(saved), ec) >= 2 * kPiece) break;
    }
    // If the upload had already finished, nothing would be left to resume and the rest of the test
    // would prove nothing.
    ASSERT_FALSE(finished);
    // The program ends: the task stops, then the HTTP client drops its connections.
    ctx.stop();
    client.reset();
    http.reset();
  }
  // Log entries up to here belong to the first run, so the resume run's entries start at index
  // before.
  const size_t before = log().size();
  ASSERT_FALSE(saved.empty());

  auto client = make_client(http_);
  bool created_again = false;
  auto r = run(
      client.upload(path, kMetadata, saved, 4, [&](const std::string&) { created_again = true; }));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(created_again);
  EXPECT_TRUE(tus_test::read_file(stored(saved)) == tus_test::read_file(path));

  json l = log();
  ASSERT_GT(l.size(), before + 1);
  // Resuming opens with a HEAD to learn the server's offset, then PATCHes from there.
  EXPECT_EQ(l[before]["method"], "HEAD");
  EXPECT_EQ(l[before + 1]["method"], "PATCH");
  uint64_t resumed_at = std::stoull(l[before + 1]["uploadOffset"].get<std::string>());
  // The first resumed offset is at least the two pieces seen on disk and short of the full size,
  // so the upload continued mid-file instead of restarting.
  EXPECT_GE(resumed_at, 2 * kPiece);
  EXPECT_LT(resumed_at, size);
  size_t posts = 0;
  for (const auto& e : l)
    posts += e["method"] == "POST";
  // One POST across both runs shows the upload was created only once.
  EXPECT_EQ(posts, 1u);
}

TEST_F(TusServerTest, UnknownLocationCreatesANewUpload) {
  auto path = file_of(6'000'000, 5);
  // The server never issued this id, so the client must create a new upload instead of failing.
  const std::string forgotten = endpoint() + "/0123456789abcdef0123456789abcdef";
  std::vector<std::string> created;
  auto client = make_client(http_);
  auto r = run(client.upload(path, kMetadata, forgotten, 4,
                             [&](const std::string& l) { created.push_back(l); }));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0], forgotten);
  EXPECT_TRUE(tus_test::read_file(stored(created[0])) == tus_test::read_file(path));
}

}  // namespace
}  // namespace lumarelle
