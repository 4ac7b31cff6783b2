/*
 * Checks the queue's naming rules in table-driven cases: which meeting ids are accepted, how an
 * offset becomes file-name text, how chunk and merged file names parse back to offsets, and which
 * bytes count as UTF-8. Each row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "queue/names.h"

#include <gtest/gtest.h>

#include <string>

#include "queue/queue.h"

namespace lumarelle::queue {
namespace {

TEST(SafeId, AcceptsOnlyShortAsciiWordIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Up to 128 ASCII letters, digits, '-' and '_' pass; a dot, space, slash, non-ASCII byte or NUL
  // fails. The NUL case is built with an explicit length of 3 so the byte survives.
  const Case cases[] = {
      {"", false},
      {"A-z_09", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"a.b", false},
      {"a b", false},
      {"../x", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto result = safe_id(c.id);
    if (c.ok) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.id);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "invalid meeting id");
    }
  }
}

TEST(Names, OffsetTextIsZeroPaddedToTwelveDigits) {
  EXPECT_EQ(offset_text(6000), "000000006000");
  EXPECT_EQ(offset_text(0), "000000000000");
  // Twelve digits is a minimum width: 1234567890123 has thirteen and prints unpadded.
  EXPECT_EQ(offset_text(1234567890123), "1234567890123");
  EXPECT_EQ(offset_text(UINT64_MAX), "18446744073709551615");
}

TEST(Names, ChunkAndMergedNameRules) {
  struct Case {
    std::string name;
    std::optional<uint64_t> chunk;
    std::optional<uint64_t> merged;
  };
  // A chunk name is digits plus ".wav", with at most one leading '+' and any number of zeros.
  // Values up to UINT64_MAX parse; 18446744073709551616 overflows and yields nothing. Merged names
  // need a lowercase "tus-" prefix. No row parses as both.
  const Case cases[] = {
      {"000000006000.wav", 6000, {}},
      {"6000.wav", 6000, {}},
      {"+6000.wav", 6000, {}},
      {"00000000000000000000000006000.wav", 6000, {}},
      {"18446744073709551615.wav", UINT64_MAX, {}},
      {"18446744073709551616.wav", {}, {}},
      {"+.wav", {}, {}},
      {"-.wav", {}, {}},
      {".wav", {}, {}},
      {"-6000.wav", {}, {}},
      {"++6000.wav", {}, {}},
      {"6000.WAV", {}, {}},
      {"6 000.wav", {}, {}},
      {" 6000.wav", {}, {}},
      {"000000006000.src", {}, {}},
      {"000000006000.tmp", {}, {}},
      {"meta.json", {}, {}},
      {"6000.wav\xFF", {}, {}},
      {"tus-000000006000.wav", {}, 6000},
      {"tus-+7.wav", {}, 7},
      {"tus-18446744073709551615.wav", {}, UINT64_MAX},
      {"tus-18446744073709551616.wav", {}, {}},
      {"tus-.wav", {}, {}},
      {"tus-+.wav", {}, {}},
      {"tus-wav", {}, {}},
      {"tus-6000.json", {}, {}},
      {"TUS-000000006000.wav", {}, {}},
      {"tus-000000006000.WAV", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_offset(c.name), c.chunk);
    EXPECT_EQ(merged_offset(c.name), c.merged);
  }
}

TEST(Names, Utf8Validity) {
  EXPECT_TRUE(is_utf8("plain"));
  // Two-byte and four-byte sequences are accepted.
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xA4"));
  EXPECT_FALSE(is_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace lumarelle::queue
