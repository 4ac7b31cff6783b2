#include "audio/wav.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace lumarelle::audio {
namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(tag[i]));
}

uint16_t get_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool tag_is(std::span<const uint8_t> b, size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

std::vector<uint8_t> encode_wav(std::span<const int16_t> samples) {
  // The size fields are 32-bit; a chunk of the program's audio is far below that limit.
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(WAV_HEADER_BYTES + data_bytes);
  put_tag(out, "RIFF");
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);             // PCM
  put_u16(out, 1);             // channels
  put_u32(out, MIX_RATE);      // sample rate
  put_u32(out, MIX_RATE * 2);  // bytes per second
  put_u16(out, 2);             // bytes per sample frame
  put_u16(out, 16);            // bits per sample
  put_tag(out, "data");
  put_u32(out, data_bytes);
  for (int16_t s : samples)
    put_u16(out, static_cast<uint16_t>(s));
  return out;
}

Result<std::vector<int16_t>> decode_wav(std::span<const uint8_t> bytes) {
  const size_t len = bytes.size();
  if (len < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return Err("not a RIFF/WAVE file");
  }
  bool have_format = false;
  size_t p = 12;
  // p only grows, and every step is bounded by 8 + a 32-bit size, so size_t cannot overflow.
  while (p + 8 <= len) {
    const size_t size = get_u32(bytes, p + 4);
    const size_t body = p + 8;
    if (tag_is(bytes, p, "fmt ")) {
      if (len < p + 24) return Err("truncated fmt chunk");
      const uint16_t tag = get_u16(bytes, body);
      const uint16_t channels = get_u16(bytes, body + 2);
      const uint32_t rate = get_u32(bytes, body + 4);
      const uint16_t bits = get_u16(bytes, body + 14);
      if (tag != 1 || channels != 1 || rate != MIX_RATE || bits != 16) {
        return Err("unsupported WAV format (" + std::to_string(tag) + ", " +
                   std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz, " +
                   std::to_string(bits) + " bit)");
      }
      have_format = true;
    } else if (tag_is(bytes, p, "data")) {
      if (!have_format) return Err("data before fmt");
      const size_t end = std::min(body + size, len);
      std::vector<int16_t> samples;
      samples.reserve((end - body) / 2);
      for (size_t at = body; at + 2 <= end; at += 2) {
        samples.push_back(static_cast<int16_t>(get_u16(bytes, at)));
      }
      return samples;
    }
    p = body + size + (size & 1);
  }
  return Err("no data chunk");
}

}  // namespace lumarelle::audio
