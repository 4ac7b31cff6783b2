// The host parser: IPv6 addresses in brackets, opaque hosts of non-special URLs, and domains
// (percent-decoded, mapped to ASCII through UTS #46, then checked for IPv4 forms).
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/url/percent_encoding.h"
#include "platform/url/url.h"

namespace lumarelle::url {
namespace {

constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";

// Code points never allowed in any host, opaque or not; domains forbid more through
// is_forbidden_domain_code_point.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds every C0 control, '%' and DEL to the host list; applied to the ASCII result of
// domain_to_ascii.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

Result<std::array<uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  // Parses the text between the brackets into eight 16-bit pieces. compress records the piece
  // index where "::" stood, and the pieces after it move to the end once parsing is done.
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reading past the end yields kEof, so lookahead such as at(p + 1) needs no bounds check.
  auto at = [&](size_t i) -> char32_t { return i < input.size() ? input[i] : 0xFFFFFFFF; };
  const char32_t kEof = 0xFFFFFFFF;

  // A leading colon must begin "::"; a single leading colon fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Err(kInvalidIpv6);
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return Err(kInvalidIpv6);
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return Err(kInvalidIpv6);
      ++p;
      compress = ++piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // Takes up to four hex digits per piece; a fifth digit stays unread and then fails as an
    // unexpected character.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      const char32_t c = ascii_lower(at(p));
      value = value * 16 + (is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p, ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return Err(kInvalidIpv6);
      // Steps back over the digits just read as hex, since they start the IPv4 part. With more
      // than six pieces already filled, there is no room left for the two IPv4 pieces.
      p -= length;
      if (piece_index > 6) return Err(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Err(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(p))) return Err(kInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          const uint32_t number = at(p) - '0';
          // A number that starts with zero and has more digits, such as "01", fails.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return Err(kInvalidIpv6);
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return Err(kInvalidIpv6);
          ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return Err(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon fails.
      if (at(p) == kEof) return Err(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return Err(kInvalidIpv6);
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after compress to the end, leaving zeros in the gap. Example "::1": compress
  // is 1 and piece_index is 2, so one swap moves address[1] to address[7], giving 0:0:0:0:0:0:0:1.
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index, --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::", exactly eight pieces are required.
    return Err(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<size_t> compress;
  // best starts at 1, so only a run of two or more zeros qualifies, and the strict comparison
  // keeps the first run on ties.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best) best = j - i, compress = i;
    // Skips past the whole zero run, or past one nonzero piece.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The compressed run prints as "::" at the start, or otherwise as ":" after the previous
    // piece's own colon; ignore0 then skips the rest of the run. Example: 0:0:0:0:0:0:0:1 gives
    // "[::1]".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    // Prints lowercase hex without leading zeros; a zero piece still prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) out += kHex[digit], started = true;
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// One dot-separated part: decimal, "0x" hexadecimal or "0" octal. nullopt when it is not a
// number; values above 2^32 saturate (they fail the range checks anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // With the prefixes, "0x" alone gives 0, and "08" fails because 8 is not an octal digit.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (radix == 16 && (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
      digit = (ch | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping at 2^33 keeps the multiplication from overflowing, and the clamped value still
    // exceeds every range limit in parse_ipv4.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Returns at least one part. Leading, doubled or trailing dots give empty parts: "a..b." gives
// "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-decimal label counts even when it is not a valid number, e.g. "09", which fails as
  // octal; a host such as "a.09" is then rejected as IPv4 instead of kept as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is allowed; more than four parts fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err(kInvalidIpv4);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Err(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err(kInvalidIpv4);
  }
  // The last number fills all the remaining bytes, so with two numbers it must be below 2^24.
  // Example "127.1": 127 goes to the top byte and 1 fills the rest, giving 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Err(kInvalidIpv4);
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// Dotted decimal, most significant byte first.
std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- Domains ----

const UIDNA* uts46() {
  // Nontransitional processing with the Bidi and ContextJ checks; no STD3 rules, so "_" and
  // the like stay (the forbidden-code-point check below handles the characters URLs need).
  static const UIDNA* idna = [] {
    // Opened once and shared by every call; it is nullptr when ICU fails to create it, which makes
    // every non-ASCII domain fail.
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? handle : nullptr;
  }();
  return idna;
}

// Domain to ASCII, without strictness. A domain of ASCII characters only is lowercased and
// kept as it is (labels starting "xn--" are not decoded); everything else goes through UTS #46.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // ASCII input never reaches ICU. Only non-ASCII input is decoded from UTF-8, and invalid UTF-8
  // fails.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (ascii) {
    result.reserve(domain.size());
    for (char c : domain)
      result += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    bool valid = false;
    std::u32string code_points = decode_utf8(domain, &valid);
    if (!valid) return Err(kInvalidIdn);
    // Unicode 15.1 maps capital sharp s to "ß" rather than "ss"; older ICU data does not.
    std::string input;
    for (char32_t c : code_points)
      append_utf8(input, c == U'\u1E9E' ? U'\u00DF' : c);

    const UIDNA* idna = uts46();
    if (idna == nullptr) return Err(kInvalidIdn);
    // Starts with a generous buffer; if ICU reports overflow, it retries once with the exact
    // length ICU asked for.
    std::string out(input.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(length), '\0');
      info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return Err(kInvalidIdn);
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any remaining UTS #46 error, such as a disallowed character or a failed Bidi check, rejects
    // the domain.
    if ((info.errors & ~kIgnored) != 0) return Err(kInvalidIdn);
    out.resize(static_cast<size_t>(length));
    result = std::move(out);
  }
  // Both paths end here: an empty result fails, and the ASCII output must hold no forbidden domain
  // code point, e.g. a space or '%' left after percent-decoding.
  if (result.empty()) return Err(kInvalidIdn);
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Err(kInvalidDomainChar);
    }
  }
  return result;
}

// An opaque host keeps '%' as written and percent-encodes controls and non-ASCII characters.
// Invalid UTF-8 is first decoded to U+FFFD and then encoded as such.
Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char32_t c : decode_utf8(input)) {
    if (c != '%' && is_forbidden_host_code_point(c)) return Err(kInvalidDomainChar);
    append_percent_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" also fails here, since its last character is not ']'.
    if (input.back() != ']' || input.size() < 2) return Err(kInvalidIpv6);
    auto address = parse_ipv6(decode_utf8(input.substr(1, input.size() - 2)));
    if (!address) return Err(address.error());
    return serialize_ipv6(*address);
  }
  if (!is_special) return parse_opaque_host(input);
  if (input.empty()) return Err("empty host");
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return Err(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace lumarelle::url
