// Every case of the URL Standard's conformance data (urltestdata.json, toascii.json).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/url/url.h"
#include "url/test_data.h"

namespace lumarelle::url {
namespace {

using testing::load_cases;

// Cases known to fail, by input, with the reason. Each must still fail (a fixed case is
// removed from here). The system ICU (72) carries the Unicode 15.0 IDNA mapping table; in
// Unicode 15.1 these code points changed from disallowed to ignored, mapped or valid.
const std::map<std::string, std::string> kKnownFailures = {
    {"look\u180Eout.net", "U+180E is ignored from Unicode 15.1 on, disallowed in ICU 72"},
    {"look\u206Bout.net", "U+206B is ignored from Unicode 15.1 on, disallowed in ICU 72"},
    {"\u04C0.com", "U+04C0 maps to U+04CF from Unicode 15.1 on, disallowed in ICU 72"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC from Unicode 15.1 on, disallowed in ICU 72"},
    {"\u2183.com", "U+2183 maps to U+2184 from Unicode 15.1 on, disallowed in ICU 72"},
};

std::string describe(const nlohmann::json& c) {
  // Dumping through json quotes the input and escapes control characters, so odd input stays
  // readable in failure messages.
  std::string text = "input " + nlohmann::json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) text += " base " + c["base"].dump();
  return text;
}

// The mismatches of one urltestdata case ("" when it passes).
std::string check_url_case(const nlohmann::json& c) {
  const std::string input = c["input"];
  // A null base means the input is parsed alone; otherwise it is resolved against the base.
  Result<Url> url = c["base"].is_null() ? parse(input) : parse(input, c["base"].get<std::string>());
  // A failure case passes only when parsing fails, and no field is compared.
  if (c.value("failure", false)) {
    return url ? "parsed as " + url->href() + " but must fail" : "";
  }
  if (!url) return "failed with \"" + url.error() + "\"";
  std::string mismatches;
  // Only keys the case lists are compared, and every mismatch is collected instead of stopping at
  // the first.
  auto expect = [&](const char* key, const std::string& actual) {
    if (!c.contains(key)) return;
    const std::string expected = c[key];
    if (expected != actual) {
      mismatches += std::string(key) + " \"" + actual + "\" != \"" + expected + "\"; ";
    }
  };
  expect("href", url->href());
  expect("origin", url->origin());
  expect("protocol", url->protocol());
  expect("username", url->username());
  expect("password", url->password());
  expect("host", url->host());
  expect("hostname", url->hostname());
  expect("port", url->port());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  return mismatches;
}

TEST(UrlConformance, EveryUrlTestDataCase) {
  const auto cases = load_cases("urltestdata.json");
  // Pinning the count makes a changed or truncated data file fail loudly instead of silently
  // shrinking coverage.
  ASSERT_EQ(cases.size(), 891u);
  int passed = 0, failed = 0;
  for (const auto& c : cases) {
    const std::string mismatch = check_url_case(c);
    // The list is keyed by input alone, so a listed input is expected to fail in every case that
    // uses it, whatever its base.
    const bool known = kKnownFailures.contains(c["input"].get<std::string>());
    if (mismatch.empty()) {
      ++passed;
      // A listed case that now passes also fails the test, which keeps the list exact.
      EXPECT_FALSE(known) << describe(c) << " passes now: remove it from kKnownFailures";
    } else {
      ++failed;
      EXPECT_TRUE(known) << describe(c) << ": " << mismatch;
    }
  }
  // The totals are handed to report_figure under the key "urltestdata".
  testing::report_figure(
      "urltestdata", "URL conformance, urltestdata.json: " + std::to_string(passed) + " passed, " +
                         std::to_string(failed) + " failed (known) of " +
                         std::to_string(cases.size()));
}

// A toascii case through the host parser and through a whole URL.
TEST(UrlConformance, EveryToAsciiCase) {
  const auto cases = load_cases("toascii.json");
  int passed = 0, failed = 0;
  for (const auto& c : cases) {
    const std::string input = c["input"];
    // Each input is checked twice, as a bare host and as the host of an https URL with path /x,
    // and both must agree with the expected output.
    const auto host = parse_host(input);
    const auto url = parse("https://" + input + "/x");
    std::string mismatch;
    // A null output means both forms must be rejected.
    if (c["output"].is_null()) {
      if (host) mismatch += "host parsed as " + *host + "; ";
      if (url) mismatch += "URL parsed as " + url->href() + "; ";
    } else {
      const std::string output = c["output"];
      // value_or(host.error()) prints the parsed host when it is wrong, or the error text when
      // parsing failed.
      if (!host || *host != output) mismatch += "host " + host.value_or(host.error()) + "; ";
      // The path check confirms the host neither swallowed nor altered the /x that follows it.
      if (!url || url->hostname() != output || url->pathname() != "/x") {
        mismatch += "URL " + (url ? url->href() : url.error()) + "; ";
      }
    }
    // The same known-failure list serves both tests, matched on the raw input.
    const bool known = kKnownFailures.contains(input);
    if (mismatch.empty()) {
      ++passed;
      EXPECT_FALSE(known) << describe(c) << " passes now: remove it from kKnownFailures";
    } else {
      ++failed;
      EXPECT_TRUE(known) << describe(c) << " expected " << c["output"].dump() << ": " << mismatch;
    }
  }
  testing::report_figure("toascii", "URL conformance, toascii.json: " + std::to_string(passed) +
                                        " passed, " + std::to_string(failed) +
                                        " failed (known) of " + std::to_string(cases.size()));
}

}  // namespace
}  // namespace lumarelle::url
