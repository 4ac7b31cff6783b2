// The failure texts users see, one per way a URL can be refused.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "platform/url/url.h"

namespace lumarelle::url {
namespace {

struct FailureCase {
  const char* input;
  const char* base;  // nullptr: parsed without a base
  const char* error;
};

// Each input must be refused with exactly this text. The "not a URL" base itself fails to parse,
// and the mailto base has an opaque path, so in both cases the relative input has no usable base.
const FailureCase kFailures[] = {
    {"http://", nullptr, "empty host"},
    {"https://user@/path", nullptr, "empty host"},
    {"http://:8080/", nullptr, "empty host"},
    {"//", "https://example.com/", "empty host"},
    {"https://xn--a.\u00DF/", nullptr, "invalid international domain name"},
    {"https://\u00AD/", nullptr, "invalid international domain name"},
    {"https://a\u200Db/", nullptr, "invalid international domain name"},
    {"http://example.com:65536/", nullptr, "invalid port number"},
    {"http://example.com:80a/", nullptr, "invalid port number"},
    {"sc://host:-1/", nullptr, "invalid port number"},
    {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
    {"http://0x100000000/", nullptr, "invalid IPv4 address"},
    {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
    {"http://[::1/", nullptr, "invalid IPv6 address"},
    {"http://[1:2:3]/", nullptr, "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", nullptr, "invalid IPv6 address"},
    {"http://a b/", nullptr, "invalid domain character"},
    {"http://a%25b/", nullptr, "invalid domain character"},
    {"http://a%00b/", nullptr, "invalid domain character"},
    {"sc://a<b/", nullptr, "invalid domain character"},
    {"/files/1", nullptr, "relative URL without a base"},
    {"files/1", "mailto:someone@example.com", "relative URL without a base"},
    {"/files/1", "not a URL", "relative URL without a base"},
    {"", nullptr, "relative URL without a base"},
};

TEST(UrlFailures, EachRefusalCarriesItsText) {
  for (const auto& c : kFailures) {
    // Wrapping the base in std::string_view selects the overload that parses against a base.
    const auto url = c.base ? parse(c.input, std::string_view(c.base)) : parse(c.input);
    // gtest evaluates the streamed message only when the assertion fails, so href() is called only
    // on a URL that did parse.
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(UrlFailures, InputOver4GiBIsRefusedBeforeItIsRead) {
  // An untouched anonymous mapping: the parser must refuse it by its size alone.
  const size_t size = (size_t{1} << 32) + 1;
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto url = parse(std::string_view(static_cast<const char*>(memory), size));
  // The mapping is released before the assertions, so it is freed even if ASSERT_FALSE returns
  // early.
  munmap(memory, size);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "URLs more than 4 GB are not supported");
}

}  // namespace
}  // namespace lumarelle::url
