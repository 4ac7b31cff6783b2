// Code point and percent-encoding helpers of the URL parser: UTF-8 conversion, the
// percent-encode sets and percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace lumarelle::url {

// The percent-encode sets, each a superset of the one before it (kSpecialQuery adds "'" to
// kQuery; kPath adds its own to kQuery).
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_encode_set(char32_t c, EncodeSet set);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes UTF-8; every ill-formed sequence becomes U+FFFD (one per maximal subpart).
// `valid`, when given, reports whether the input was well-formed.
std::u32string decode_utf8(std::string_view in, bool* valid = nullptr);

std::string to_utf8(std::u32string_view in);

// UTF-8 percent-encodes `c` when it is in `set`, else appends it as it is.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Replaces every "%" followed by two hex digits with the byte they name.
std::string percent_decode(std::string_view in);

inline bool is_ascii_alpha(char32_t c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
}

}  // namespace lumarelle::url
