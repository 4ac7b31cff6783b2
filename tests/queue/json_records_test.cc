/*
 * Checks the JSON records for meeting metadata and upload state in both directions. Writing gives
 * compact text with keys in a fixed order and escapes only what JSON requires, and whatever is
 * written parses back to an equal value. Reading takes an object with keys in any order or a short
 * positional array, with only the four JSON whitespace characters around the value. It returns no
 * value for duplicated known keys, wrong types, non-integer or out-of-range offsets, bad UTF-8, or
 * any text after the value.
 */
#include "queue/json_records.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarelle::queue {
namespace {

using namespace std::string_literals;

TEST(JsonRecords, WrittenFormsAreCompactInDeclaredOrder) {
  // An empty apiUrl is written as an empty string, and ended is written as a bare JSON boolean.
  EXPECT_EQ(meeting_meta_json({"", true}), R"({"apiUrl":"","ended":true})");
  EXPECT_EQ(meeting_meta_json({"https://api.example/x", false}),
            R"({"apiUrl":"https://api.example/x","ended":false})");
  // offsetMs is written first and location second, and forward slashes stay unescaped.
  EXPECT_EQ(tus_state_json(6000, "https://h/v1/uploads/ab"),
            R"({"offsetMs":6000,"location":"https://h/v1/uploads/ab"})");
  // Only the quotation mark, the reverse solidus and control characters are escaped.
  EXPECT_EQ(tus_state_json(0, "a\"b\\c\n\t\x01/\xC3\xA9\x7F"),
            "{\"offsetMs\":0,\"location\":\"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\x7F\"}");
}

TEST(JsonRecords, WrittenFormsReadBack) {
  // The apiUrl holds a quotation mark, a backslash, a control character below 0x20 and a four-byte
  // UTF-8 sequence, so each escaping path must survive a round trip.
  const MeetingMeta meta{"x\"\\\x1F\xF0\x9F\x8E\xA4", true};
  EXPECT_EQ(parse_meeting_meta(meeting_meta_json(meta)), meta);
  // UINT64_MAX shows the offset covers the full 64-bit range with no loss through text.
  const auto state = parse_tus_state(tus_state_json(UINT64_MAX, "\r\b\f"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (TusState{UINT64_MAX, "\r\b\f"}));
}

TEST(JsonRecords, TusStateReadingRules) {
  struct Case {
    std::string text;
    std::optional<TusState> want;
  };
  // A default-constructed optional marks the inputs the parser must reject.
  const std::optional<TusState> invalid;
  // Unknown keys may repeat or hold any nested value, but a repeated known key is rejected even
  // when both values are equal. Keys match after JSON unescaping. The array form is [offset] or
  // [offset, location or null], and an absent location is read as null.
  const Case cases[] = {
      {R"({"offsetMs":5,"location":"x"})", TusState{5, "x"}},
      {R"({"location":null,"offsetMs":5})", TusState{5, std::nullopt}},
      {R"({"offsetMs":5})", TusState{5, std::nullopt}},
      {R"({"offsetMs":5,"location":"x","other":1})", TusState{5, "x"}},
      {R"({"other":{"offsetMs":"no","a":1,"a":2},"offsetMs":5})", TusState{5, std::nullopt}},
      {R"({"other":1,"other":2,"offsetMs":5})", TusState{5, std::nullopt}},
      {R"([5,"x"])", TusState{5, "x"}},
      {R"([5])", TusState{5, std::nullopt}},
      {R"([5,null])", TusState{5, std::nullopt}},
      {" \t\r\n{\"offsetMs\":18446744073709551615} \n", TusState{UINT64_MAX, std::nullopt}},
      {R"({"off\u0073etMs":5})", TusState{5, std::nullopt}},
      {R"({"location":"x"})", invalid},
      {R"({"offsetMs":5,"location":"x","location":"y"})", invalid},
      {R"({"offsetMs":5,"offsetMs":5})", invalid},
      {R"({"offsetMs":5,"location":null,"location":null})", invalid},
      {R"({"offsetMs":5} x)", invalid},
      {R"({"offsetMs":5}{})", invalid},
      {R"({"offsetMs":5},)", invalid},
      {"\xEF\xBB\xBF{\"offsetMs\":5}", invalid},
      {"\f{\"offsetMs\":5}", invalid},
      {R"({"offsetMs":5,})", invalid},
      {R"({"offsetMs":-5})", invalid},
      {R"({"offsetMs":-0})", invalid},
      {R"({"offsetMs":5.0})", invalid},
      {R"({"offsetMs":5e3})", invalid},
      {R"({"offsetMs":18446744073709551616})", invalid},
      {R"({"offsetMs":"5"})", invalid},
      {R"({"offsetMs":null})", invalid},
      {R"({"offsetMs":5,"location":7})", invalid},
      {R"({"offsetMs":5,"location":["x"]})", invalid},
      {R"({"offsetMs":5,"location":{}})", invalid},
      {R"([])", invalid},
      {R"([5,"x",1])", invalid},
      {R"(["5"])", invalid},
      {R"([5,true])", invalid},
      {R"(5)", invalid},
      {R"("x")", invalid},
      {R"(null)", invalid},
      {"", invalid},
      {"   ", invalid},
      {R"({"offsetMs":5)", invalid},
      {"{\"offsetMs\":5,\"location\":\"\xFF\"}", invalid},
      {R"({"offsetMs":5} // note)", invalid},
      {"{\"offsetMs\":5}\0"s, invalid},  // a zero byte is text after the value too
      {"{\"offsetMs\":5}\0{}"s, invalid},
      {"[5]\0"s, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole optionals checks both that a value is present and which fields it holds.
    EXPECT_EQ(parse_tus_state(c.text), c.want);
  }
}

TEST(JsonRecords, MeetingMetaReadingRules) {
  struct Case {
    std::string text;
    std::optional<MeetingMeta> want;
  };
  const std::optional<MeetingMeta> invalid;
  // ended defaults to false when absent but must be a boolean when present. apiUrl must be a
  // string and is required, and the array form is [apiUrl] or [apiUrl, ended].
  const Case cases[] = {
      {R"({"apiUrl":"x","ended":true})", MeetingMeta{"x", true}},
      {R"({"ended":false,"apiUrl":"x"})", MeetingMeta{"x", false}},
      {R"({"apiUrl":"x"})", MeetingMeta{"x", false}},
      {R"({"apiUrl":"x","ended":true,"extra":[1,{"apiUrl":2}]})", MeetingMeta{"x", true}},
      {R"(["x"])", MeetingMeta{"x", false}},
      {R"(["x",true])", MeetingMeta{"x", true}},
      {R"({"ended":true})", invalid},
      {R"({"apiUrl":"x","apiUrl":"x"})", invalid},
      {R"({"apiUrl":"x","ended":true,"ended":true})", invalid},
      {R"({"apiUrl":"x","ended":null})", invalid},
      {R"({"apiUrl":"x","ended":1})", invalid},
      {R"({"apiUrl":"x","ended":"true"})", invalid},
      {R"({"apiUrl":null})", invalid},
      {R"({"apiUrl":7})", invalid},
      {R"({"apiUrl":"x"}})", invalid},
      {R"(["x",false,1])", invalid},
      {R"([true])", invalid},
      {R"([])", invalid},
      {R"(true)", invalid},
      {"{\"apiUrl\":\"x\"}\0"s, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE above puts the input text into any failure message, which identifies the case
    // that failed.
    EXPECT_EQ(parse_meeting_meta(c.text), c.want);
  }
}

}  // namespace
}  // namespace lumarelle::queue
