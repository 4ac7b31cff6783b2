// The record's own accessors beyond the URL class attributes, on the addresses this program
// handles: web-app origins and tus upload locations.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/url/url.h"
#include "url/test_data.h"

namespace lumarelle::url {
namespace {

struct RecordCase {
  const char* input;
  const char* base;
  const char* href;
  const char* origin;
  // Empty when the port is the scheme's default or absent: "https" with ":443" and "file" both
  // give nullopt.
  std::optional<uint16_t> port_number;
};

// Covers the default port dropped from href, a non-ASCII host converted to an "xn--" label, and
// relative references against an upload base. "/files/abc" replaces the path, "abc" appends after
// a base ending in "/", "//" keeps only the scheme, and a file URL's origin is "null".
const RecordCase kRecords[] = {
    {"http://localhost:5173/app", nullptr, "http://localhost:5173/app", "http://localhost:5173",
     5173},
    {"HTTPS://App.Example.COM:443/x?y#z", nullptr, "https://app.example.com/x?y#z",
     "https://app.example.com", std::nullopt},
    {"https://b\u00FCcher.example/", nullptr, "https://xn--bcher-kva.example/",
     "https://xn--bcher-kva.example", std::nullopt},
    {"/files/abc", "http://127.0.0.1:1080/v1/uploads", "http://127.0.0.1:1080/files/abc",
     "http://127.0.0.1:1080", 1080},
    {"abc", "http://[::1]:8080/v1/uploads/", "http://[::1]:8080/v1/uploads/abc",
     "http://[::1]:8080", 8080},
    {"//other.example:8443/u/1", "https://api.example/v1/uploads", "https://other.example:8443/u/1",
     "https://other.example:8443", 8443},
    {"https://elsewhere.example/u/2", "http://127.0.0.1:1080/v1/uploads",
     "https://elsewhere.example/u/2", "https://elsewhere.example", std::nullopt},
    {"file:///tmp/x", nullptr, "file:///tmp/x", "null", std::nullopt},
};

TEST(UrlRecord, HrefOriginAndPortNumber) {
  for (const auto& c : kRecords) {
    const auto url = c.base ? parse(c.input, std::string_view(c.base)) : parse(c.input);
    // url.error() is evaluated only when the assertion fails, that is, when there is an error to
    // show.
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_EQ(url->port_number(), c.port_number) << c.input;
  }
}

TEST(UrlRecord, SpecialSchemesAndOpaquePaths) {
  const auto web = parse("wss://example.com/socket");
  const auto mail = parse("mailto:someone@example.com");
  // With "//host", "web+demo" gets a hierarchical path even though it is not special, unlike
  // "mailto:".
  const auto custom = parse("web+demo://host/path");
  ASSERT_TRUE(web && mail && custom);
  EXPECT_TRUE(web->is_special());
  EXPECT_FALSE(web->has_opaque_path());
  EXPECT_FALSE(mail->is_special());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(custom->is_special());
  EXPECT_FALSE(custom->has_opaque_path());
  EXPECT_EQ(custom->scheme(), "web+demo");
}

// Serialising and parsing again changes nothing, for every address the conformance data
// accepts.
TEST(UrlRecord, ParsingAnHrefAgainGivesTheSameHref) {
  size_t checked = 0;
  for (const auto& c : testing::load_cases("urltestdata.json")) {
    // Failure cases carry no href to parse again.
    if (c.value("failure", false)) continue;
    const std::string href = c["href"];
    const auto url = parse(href);
    ASSERT_TRUE(url) << href << ": " << url.error();
    EXPECT_EQ(url->href(), href);
    ++checked;
  }
  // Requiring more than 600 checks keeps a missing or truncated data file from passing with
  // nothing checked.
  EXPECT_GT(checked, 600u);
}

}  // namespace
}  // namespace lumarelle::url
