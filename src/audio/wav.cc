#include "audio/wav.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace lumarelle::audio {
namespace {

// Writes little-endian fields one after another into a fixed buffer.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::array<uint8_t, WAV_HEADER_BYTES>& out) : out_(out) {}
  void u16(uint16_t v) {
    out_[at_++] = static_cast<uint8_t>(v);
    out_[at_++] = static_cast<uint8_t>(v >> 8);
  }
  void u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
      out_[at_++] = static_cast<uint8_t>(v >> shift);
  }
  void tag(const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i)
      out_[at_++] = static_cast<uint8_t>(tag[i]);
  }

 private:
  std::array<uint8_t, WAV_HEADER_BYTES>& out_;
  size_t at_ = 0;
};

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

std::array<uint8_t, WAV_HEADER_BYTES> wav_header(uint64_t sample_count) {
  // The size fields are 32-bit; a file of the program's audio is far below that limit.
  const auto data_bytes = static_cast<uint32_t>(sample_count * 2);
  std::array<uint8_t, WAV_HEADER_BYTES> header{};
  HeaderWriter out(header);
  out.tag("RIFF");
  out.u32(36 + data_bytes);  // the file size less 8
  out.tag("WAVE");
  out.tag("fmt ");
  out.u32(16);
  out.u16(1);             // PCM
  out.u16(1);             // channels
  out.u32(MIX_RATE);      // sample rate
  out.u32(MIX_RATE * 2);  // bytes per second
  out.u16(2);             // bytes per sample frame
  out.u16(16);            // bits per sample
  out.tag("data");
  out.u32(data_bytes);
  return header;
}

std::vector<uint8_t> encode_wav(std::span<const int16_t> samples) {
  const auto header = wav_header(samples.size());
  std::vector<uint8_t> out(WAV_HEADER_BYTES + samples.size() * 2);
  std::copy(header.begin(), header.end(), out.begin());
  size_t at = WAV_HEADER_BYTES;
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    out[at++] = static_cast<uint8_t>(u);
    out[at++] = static_cast<uint8_t>(u >> 8);
  }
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
