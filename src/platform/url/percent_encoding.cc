/*
 * UTF-8 encoding and decoding plus percent-encoding for the parts of a URL. in_encode_set defines
 * the nested encode sets. append_percent_encoded uses it to write a code point either as itself or
 * as a %XX escape for each UTF-8 byte. percent_decode reverses the escapes byte by byte and does
 * not check that the result is valid UTF-8.
 */
#include "platform/url/percent_encoding.h"

namespace lumarelle::url {

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls below 0x20 and everything above 0x7E, DEL and non-ASCII included, are in every set.
  // Each case then adds its own ASCII characters, with userinfo building on path and path on
  // query.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == '\'' || in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kPath:
      return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' ||
             in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kUserinfo:
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|' || in_encode_set(c, EncodeSet::kPath);
  }
  return true;
}

// Writes 1 to 4 bytes by the standard UTF-8 ranges; U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes UTF-8, replacing each bad sequence with one U+FFFD and clearing *valid when it is given.
// A bad lead byte consumes one byte. A truncated or out-of-range continuation consumes only the
// bytes accepted so far, so the next byte is read again as a new start.
std::u32string decode_utf8(std::string_view in, bool* valid) {
  std::u32string out;
  out.reserve(in.size());
  bool ok = true;
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out += b0;
      ++i;
      continue;
    }
    // Length and the permitted range of the second byte (excludes overlongs and surrogates).
    int len = 0;
    // Only the second byte can have a narrowed range; after it, lo and hi go back to 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += U'\uFFFD';
      ok = false;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < static_cast<size_t>(len) && i + j < in.size(); ++j) {
      const auto b = static_cast<unsigned char>(in[i + j]);
      if (b < lo || b > hi) break;
      lo = 0x80, hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j < static_cast<size_t>(len)) {
      out += U'\uFFFD';
      ok = false;
      i += j;
      continue;
    }
    out += cp;
    i += len;
  }
  if (valid) *valid = ok;
  return out;
}

std::string to_utf8(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t c : in)
    append_utf8(out, c);
  return out;
}

// A code point outside the set is written as its single ASCII byte. One inside the set is escaped
// per UTF-8 byte in uppercase hex, so 'é' becomes "%C3%A9" and a space in the query set becomes
// "%20".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A '%' not followed by two hex digits is kept as written: "%4g" and a trailing "%4" pass through
// unchanged, while "%41" becomes "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace lumarelle::url
