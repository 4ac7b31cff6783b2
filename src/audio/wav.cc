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

// A file's bytes seen through a window of at most WAV_READ_PIECE bytes, filled from the
// source as the reader asks for more.
class Lookahead {
 public:
  explicit Lookahead(const WavSource& source) : source_(source) {}

  // Makes at least `n` bytes (n <= WAV_READ_PIECE) visible, fewer only at the end of the file,
  // and answers how many are.
  Result<size_t> fill(size_t n) {
    while (available() < n && !at_end_) {
      window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(at_));
      at_ = 0;
      const size_t kept = window_.size();
      window_.resize(WAV_READ_PIECE);
      auto got = source_(std::span<uint8_t>(window_).subspan(kept));
      if (!got) return Err(got.error());
      const size_t n_got = std::min(*got, WAV_READ_PIECE - kept);
      window_.resize(kept + n_got);
      if (n_got == 0) at_end_ = true;
    }
    return available();
  }
  std::span<const uint8_t> view() const { return std::span<const uint8_t>(window_).subspan(at_); }
  void consume(size_t n) { at_ += n; }
  // Passes over `n` bytes; answers false when the file ends first.
  Result<bool> skip(uint64_t n) {
    while (n > 0) {
      auto have = fill(1);
      if (!have) return Err(have.error());
      if (*have == 0) return false;
      const size_t step = static_cast<size_t>(std::min<uint64_t>(*have, n));
      consume(step);
      n -= step;
    }
    return true;
  }

 private:
  size_t available() const { return window_.size() - at_; }

  const WavSource& source_;
  std::vector<uint8_t> window_;
  size_t at_ = 0;  // bytes of the window already consumed
  bool at_end_ = false;
};

// The samples of a "data" chunk declaring `size` bytes: whole samples only, up to the end of
// the chunk or of the file, whichever comes first.
Result<void> read_samples(Lookahead& in, uint64_t size, const WavSink& sink) {
  std::vector<int16_t> samples;
  while (size >= 2) {
    auto have = in.fill(static_cast<size_t>(std::min<uint64_t>(size, WAV_READ_PIECE)));
    if (!have) return Err(have.error());
    const size_t pairs = static_cast<size_t>(std::min<uint64_t>(*have, size)) / 2;
    if (pairs == 0) break;  // one byte left at the end of the file
    const auto b = in.view();
    samples.resize(pairs);
    for (size_t i = 0; i < pairs; ++i)
      samples[i] = static_cast<int16_t>(get_u16(b, 2 * i));
    if (auto r = sink(samples); !r) return r;
    in.consume(2 * pairs);
    size -= 2 * pairs;
  }
  return {};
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
  const WavSource source = [&bytes](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), n, out.begin());
    bytes = bytes.subspan(n);
    return n;
  };
  std::vector<int16_t> samples;
  const WavSink sink = [&samples](std::span<const int16_t> piece) -> Result<void> {
    samples.insert(samples.end(), piece.begin(), piece.end());
    return {};
  };
  if (auto r = read_wav(source, sink); !r) return Err(r.error());
  return samples;
}

Result<void> check_own_form(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return Err("not a RIFF/WAVE file");
  }
  constexpr const char* kNotOwnHeader = "not the program's WAV header";
  if (bytes.size() < WAV_HEADER_BYTES || !tag_is(bytes, 12, "fmt ") || get_u32(bytes, 16) != 16) {
    return Err(kNotOwnHeader);
  }
  const uint16_t tag = get_u16(bytes, 20);
  const uint16_t channels = get_u16(bytes, 22);
  const uint32_t rate = get_u32(bytes, 24);
  const uint16_t bits = get_u16(bytes, 34);
  if (tag != 1 || channels != 1 || rate != MIX_RATE || bits != 16) {
    return Err("unsupported WAV format (" + std::to_string(tag) + ", " + std::to_string(channels) +
               " ch, " + std::to_string(rate) + " Hz, " + std::to_string(bits) + " bit)");
  }
  const uint32_t data_bytes = get_u32(bytes, 40);
  if (get_u32(bytes, 28) != MIX_RATE * 2 || get_u16(bytes, 32) != 2 || !tag_is(bytes, 36, "data") ||
      data_bytes % 2 != 0 || get_u32(bytes, 4) != uint64_t{36} + data_bytes) {
    return Err(kNotOwnHeader);
  }
  if (data_bytes > bytes.size() - WAV_HEADER_BYTES) {
    return Err("data chunk runs past the end of the file");
  }
  return {};
}

Result<void> read_wav(const WavSource& source, const WavSink& sink) {
  Lookahead in(source);
  auto have = in.fill(12);
  if (!have) return Err(have.error());
  if (*have < 12 || !tag_is(in.view(), 0, "RIFF") || !tag_is(in.view(), 8, "WAVE")) {
    return Err("not a RIFF/WAVE file");
  }
  in.consume(12);
  bool have_format = false;
  while (true) {
    // A chunk header: tag and 32-bit size. Fewer than 8 bytes left end the walk.
    if (have = in.fill(8); !have) return Err(have.error());
    if (*have < 8) return Err("no data chunk");
    const uint32_t size = get_u32(in.view(), 4);
    if (tag_is(in.view(), 0, "fmt ")) {
      // The fields are read from the 16 bytes after the header, whatever size it declares.
      if (have = in.fill(24); !have) return Err(have.error());
      if (*have < 24) return Err("truncated fmt chunk");
      const auto b = in.view();
      const uint16_t tag = get_u16(b, 8);
      const uint16_t channels = get_u16(b, 10);
      const uint32_t rate = get_u32(b, 12);
      const uint16_t bits = get_u16(b, 22);
      if (tag != 1 || channels != 1 || rate != MIX_RATE || bits != 16) {
        return Err("unsupported WAV format (" + std::to_string(tag) + ", " +
                   std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz, " +
                   std::to_string(bits) + " bit)");
      }
      have_format = true;
    } else if (tag_is(in.view(), 0, "data")) {
      if (!have_format) return Err("data before fmt");
      in.consume(8);
      return read_samples(in, size, sink);
    }
    in.consume(8);
    // The body and its pad byte; a chunk that runs past the end of the file ends the walk.
    auto skipped = in.skip(uint64_t{size} + (size & 1));
    if (!skipped) return Err(skipped.error());
    if (!*skipped) return Err("no data chunk");
  }
}

}  // namespace lumarelle::audio
