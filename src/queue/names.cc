/*
 * Formats offsets into queue file names and reads them back. A chunk or merged name is accepted
 * only when it is well-formed UTF-8, carries the right prefix and extension, and holds a valid
 * offset number.
 */
#include "queue/names.h"

#include <string>

namespace lumarelle::queue {
namespace {

constexpr std::string_view kWavExtension = ".wav";
constexpr std::string_view kMergedPrefix = "tus-";

}  // namespace

bool is_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is malformed.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, this gives the smallest code point each length may carry, so
    // overlong forms fail: C0 80 decodes to 0, which is below 0x80.
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string offset_text(uint64_t offset_ms) {
  std::string digits = std::to_string(offset_ms);
  // 6000 gives "6000", which is padded with eight zeros to "000000006000".
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  return digits;
}

std::optional<uint64_t> parse_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Equivalent to value * 10 + digit <= UINT64_MAX, but tested without overflowing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> chunk_offset(std::string_view name) {
  if (!name.ends_with(kWavExtension) || !is_utf8(name)) return std::nullopt;
  name.remove_suffix(kWavExtension.size());
  // Leading zeros and one "+" are accepted, so "6000.wav" and "+000000006000.wav" both give 6000.
  return parse_offset(name);
}

std::optional<uint64_t> merged_offset(std::string_view name) {
  if (name.size() < kMergedPrefix.size() + kWavExtension.size() ||
      !name.starts_with(kMergedPrefix) || !name.ends_with(kWavExtension) || !is_utf8(name)) {
    return std::nullopt;
  }
  name.remove_prefix(kMergedPrefix.size());
  name.remove_suffix(kWavExtension.size());
  return parse_offset(name);
}

}  // namespace lumarelle::queue
