/*
 * Checks the upload client's error type and the helpers it builds on. It covers how each TusError
 * kind renders as text, how tus::classify maps an HTTP status and body to a kind, how tus::base64
 * and tus::encode_metadata build the metadata string, and which endpoints TusClient::make accepts.
 * The make and req tests only build clients and requests against a local address, so no server is
 * needed.
 */
#include <gtest/gtest.h>

#include "tus/tus_client.h"
#include "tus/tus_error.h"

namespace lumarelle {
namespace {

TEST(TusErrorTest, TextForms) {
  // Interrupted carries a ready-made reason, which text() appends unchanged after a fixed prefix.
  EXPECT_EQ(TusError(TusError::Interrupted{"HTTP 503 Service Unavailable"}).text(),
            "upload interrupted: HTTP 503 Service Unavailable");
  EXPECT_EQ(TusError(TusError::NotSignedIn{}).text(), "not signed in (token missing or expired)");
  EXPECT_EQ(TusError(TusError::Refused{413, "too large"}).text(),
            "upload refused (413): too large");
  // A zero status and an empty body still give the full form, ending in a colon and a space, so
  // text() has no special case for empty fields.
  EXPECT_EQ(TusError(TusError::Refused{0, ""}).text(), "upload refused (0): ");
}

TEST(TusErrorTest, ClassifiesStatuses) {
  struct Case {
    uint16_t status;
    TusError expected;
  };
  // The table pins each class at its edges. 401 and 403 become NotSignedIn. 429 and every status
  // from 500 to 599 become Interrupted with the status and its reason phrase, and 509 and 599 fall
  // back to "<unknown status code>". Everything else, including 200, 404, 428 and 600, is Refused
  // and keeps the body.
  const Case cases[] = {
      {401, TusError::NotSignedIn{}},
      {403, TusError::NotSignedIn{}},
      {429, TusError::Interrupted{"HTTP 429 Too Many Requests"}},
      {500, TusError::Interrupted{"HTTP 500 Internal Server Error"}},
      {501, TusError::Interrupted{"HTTP 501 Not Implemented"}},
      {502, TusError::Interrupted{"HTTP 502 Bad Gateway"}},
      {503, TusError::Interrupted{"HTTP 503 Service Unavailable"}},
      {504, TusError::Interrupted{"HTTP 504 Gateway Timeout"}},
      {505, TusError::Interrupted{"HTTP 505 HTTP Version Not Supported"}},
      {506, TusError::Interrupted{"HTTP 506 Variant Also Negotiates"}},
      {507, TusError::Interrupted{"HTTP 507 Insufficient Storage"}},
      {508, TusError::Interrupted{"HTTP 508 Loop Detected"}},
      {509, TusError::Interrupted{"HTTP 509 <unknown status code>"}},
      {510, TusError::Interrupted{"HTTP 510 Not Extended"}},
      {511, TusError::Interrupted{"HTTP 511 Network Authentication Required"}},
      {599, TusError::Interrupted{"HTTP 599 <unknown status code>"}},
      {200, TusError::Refused{200, "body"}},
      {404, TusError::Refused{404, "body"}},
      {428, TusError::Refused{428, "body"}},
      {600, TusError::Refused{600, "body"}},
  };
  for (const auto& c : cases) {
    // Streaming the status names the failing row in the test output.
    EXPECT_EQ(tus::classify(c.status, "body"), c.expected) << c.status;
  }
  // A transport failure becomes Interrupted with its message kept verbatim, with no HTTP prefix
  // added.
  EXPECT_EQ(tus::transport("Connection refused"),
            TusError(TusError::Interrupted{"Connection refused"}));
}

TEST(TusMetadataTest, Base64FollowsRfc4648) {
  EXPECT_EQ(tus::base64(""), "");
  // One, two and three bytes show the padding rule: a trailing single byte gets two '=', two bytes
  // get one, and a whole group of three gets none.
  EXPECT_EQ(tus::base64("f"), "Zg==");
  EXPECT_EQ(tus::base64("fo"), "Zm8=");
  EXPECT_EQ(tus::base64("foo"), "Zm9v");
  EXPECT_EQ(tus::base64("foob"), "Zm9vYg==");
  EXPECT_EQ(tus::base64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(tus::base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(tus::base64("\xfb\xff\xbf"), "+/+/");
  // Non-ASCII text is encoded as its UTF-8 bytes: the five characters are seven bytes, leaving one
  // trailing byte and so two '='.
  EXPECT_EQ(tus::base64("Grüße"), "R3LDvMOfZQ==");
  // 100 bytes encode to 136 characters, long enough that an encoder which wraps lines would have
  // inserted a newline.
  EXPECT_EQ(tus::base64(std::string(100, 'a')).find('\n'), std::string::npos);
}

TEST(TusMetadataTest, EncodesPairsInOrder) {
  // No pairs give an empty string, not a stray separator.
  EXPECT_EQ(tus::encode_metadata({}), "");
  // Pairs keep the order given, each as the key, one space and the base64 of the value, joined by
  // commas with no trailing comma.
  EXPECT_EQ(tus::encode_metadata({{"meetingId", "m-1"},
                                  {"offsetMs", "6000"},
                                  {"filename", "lumarelle-m-1-6000.wav"},
                                  {"filetype", "audio/wav"}}),
            "meetingId bS0x,offsetMs NjAwMA==,filename bHVtYXJlbGxlLW0tMS02MDAwLndhdg==,"
            "filetype YXVkaW8vd2F2");
  // An empty value leaves the key and one space; keys are not checked or escaped.
  EXPECT_EQ(tus::encode_metadata({{"a", ""}, {"b c,", "x"}}), "a ,b c, eA==");
}

TEST(TusClientMakeTest, EndpointMustBeAbsolute) {
  auto http = http::Client::create();
  // Empty, root-relative and path-relative endpoints all fail alike, since none can be resolved
  // without a base; make reports this as Refused with status 0.
  for (const char* endpoint : {"", "/v1/uploads", "v1/uploads"}) {
    auto made = TusClient::make(http, endpoint, std::nullopt);
    ASSERT_FALSE(made.has_value()) << endpoint;
    EXPECT_EQ(made.error(),
              TusError(TusError::Refused{0, "bad endpoint: relative URL without a base"}));
  }
  // 99999 is outside the 16-bit port range, so the endpoint is rejected when make parses it.
  auto bad_port = TusClient::make(http, "http://127.0.0.1:99999/v1/uploads", std::nullopt);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error(), TusError(TusError::Refused{0, "bad endpoint: invalid port number"}));

  auto made = TusClient::make(http, "http://127.0.0.1:1/v1/uploads", "t");
  ASSERT_TRUE(made.has_value());
  // The default chunk is 5 MiB (5 × 1024 × 1024 bytes).
  EXPECT_EQ(made->chunk_size(), 5'242'880u);
  // Zero is raised to one byte; any other value is kept as given.
  EXPECT_EQ(made->with_chunk_size(0).chunk_size(), 1u);
  EXPECT_EQ(made->with_chunk_size(7).chunk_size(), 7u);
}

TEST(TusClientMakeTest, EveryRequestCarriesTheProtocolVersionLimitAndToken) {
  auto http = http::Client::create();
  auto with_token = TusClient::make(http, "http://127.0.0.1:1/v1/uploads", "abc");
  ASSERT_TRUE(with_token.has_value());
  // req only builds the request, so its headers can be checked without a server.
  http::Request r = with_token->req("HEAD", "http://127.0.0.1:1/v1/uploads/x");
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.timeout, std::chrono::seconds(120));
  ASSERT_EQ(r.headers.size(), 2u);
  // Header order is fixed: the protocol version first, then the token.
  EXPECT_EQ(r.headers[0].name, "Tus-Resumable");
  EXPECT_EQ(r.headers[0].value, "1.0.0");
  EXPECT_EQ(r.headers[1].name, "Authorization");
  EXPECT_EQ(r.headers[1].value, "Bearer abc");
  EXPECT_TRUE(r.headers[1].sensitive);

  auto without = TusClient::make(http, "http://127.0.0.1:1/v1/uploads", std::nullopt);
  ASSERT_TRUE(without.has_value());
  // Without a token only Tus-Resumable remains, and req takes a bare "x" as the URL without
  // checking it.
  EXPECT_EQ(without->req("POST", "x").headers.size(), 1u);
}

}  // namespace
}  // namespace lumarelle
