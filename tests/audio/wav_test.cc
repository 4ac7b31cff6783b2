/*
 * Tests for the 16-bit mono PCM WAV code: small helpers build byte images with chosen fields and
 * declared sizes, encode_wav is checked byte for byte, and decode_wav is checked on round trips,
 * skipped chunks and exact refusal texts. check_own_form is tested separately, because it accepts
 * only the layout encode_wav writes. refusal_cases is shared by the decode_wav and read_wav tests,
 * so the two readers are held to the same refusals. The read_wav tests feed bytes through source
 * and sink lambdas that keep their position in captured variables, and a second read from the same
 * source needs that position reset first.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lumarelle::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first (little-endian): 0x3e80 is written as 0x80, 0x3e.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
  // Shifts of 0, 8, 16 and 24 write four bytes, lowest first.
  for (int s = 0; s < 32; s += 8)
    b.push_back(static_cast<uint8_t>(v >> s));
}
// Copies exactly four characters with no terminator, which is why the tag "fmt " keeps its
// trailing space.
void put_tag(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(tag[i]));
}

// Twelve bytes in all: "RIFF", a four-byte size and "WAVE".
Bytes riff_header() {
  Bytes b;
  put_tag(b, "RIFF");
  put_u32(b, 0);  // ignored by the reader
  put_tag(b, "WAVE");
  return b;
}

// A "fmt " chunk with a declared body size `size` (at least 16), padded with zeros.
void put_fmt(Bytes& b, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
             uint32_t size = 16) {
  put_tag(b, "fmt ");
  put_u32(b, size);
  put_u16(b, tag);
  put_u16(b, channels);
  put_u32(b, rate);
  // Byte rate is rate × channels × bits / 8, e.g. 16000 × 1 × 16 / 8 = 32000.
  put_u32(b, rate * channels * bits / 8);
  put_u16(b, static_cast<uint16_t>(channels * bits / 8));
  put_u16(b, bits);
  // Zero padding beyond the 16 field bytes: size 18 adds 2 bytes, size 40 adds 24.
  b.resize(b.size() + (size - 16), 0);
}

// The declared size is separate from the body, so a test can declare 3 for a 4-byte body or
// 0xffffffff for an empty one.
void put_chunk(Bytes& b, const char* tag, const Bytes& body, uint32_t declared) {
  put_tag(b, tag);
  put_u32(b, declared);
  b.insert(b.end(), body.begin(), body.end());
}

uint32_t u32_at(const Bytes& b, size_t at) {
  uint32_t v;
  // Copies four bytes into a uint32_t in the machine's byte order.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(EncodeWav, EmptyGivesBareHeader) {
  const Bytes wav = encode_wav({});
  ASSERT_EQ(wav.size(), WAV_HEADER_BYTES);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // 36 is the 44-byte header minus the 8 bytes of "RIFF" and the size field.
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(EncodeWav, LayoutIsLittleEndianPcm) {
  const std::vector<int16_t> samples = {0x0102, -2, 32767, -32768};
  const Bytes wav = encode_wav(samples);
  // 44 is 36 plus 8 data bytes; 0x80 0x3e is 16000, 0x00 0x7d is 32000, then block align 2 and 16
  // bits.
  const Bytes expected_header = {'R', 'I', 'F',  'F',  44,  0,   0,    0,    'W', 'A', 'V',
                                 'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                 1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                 0,   16,  0,    'd',  'a', 't', 'a',  8,    0,   0,   0};
  ASSERT_EQ(wav.size(), 52u);
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), expected_header);
  // Each sample is stored low byte first: 0x0102 becomes 02 01, -2 becomes fe ff, and -32768
  // becomes 00 80.
  EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()),
            (Bytes{0x02, 0x01, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x80}));
}

TEST(DecodeWav, RandomRoundTrip) {
  // A fixed seed makes any failure repeatable, and lengths from 0 include the empty file.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<int> length(0, 5000);
  for (int round = 0; round < 20; ++round) {
    std::vector<int16_t> samples(static_cast<size_t>(length(rng)));
    for (auto& s : samples)
      s = static_cast<int16_t>(sample(rng));
    const Bytes wav = encode_wav(samples);
    ASSERT_EQ(wav.size(), WAV_HEADER_BYTES + 2 * samples.size());
    auto decoded = decode_wav(wav);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, samples);
  }
}

// One malformed input: a label for the trace, the bytes, and the exact error text expected.
struct RefusalCase {
  const char* name;
  Bytes bytes;
  std::string error;
};

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  {
    Bytes b = riff_header();
    // Eleven bytes, one short of the 12-byte RIFF header.
    b.pop_back();
    cases.push_back({"eleven_bytes", b, "not a RIFF/WAVE file"});
  }
  {
    Bytes b = riff_header();
    // A valid fmt chunk follows, so only the "RIFF" tag is at fault.
    b[0] = 'X';
    put_fmt(b, 1, 1, 16000, 16);
    cases.push_back({"not_riff", b, "not a RIFF/WAVE file"});
  }
  {
    Bytes b = riff_header();
    // Index 11 is the last letter of "WAVE".
    b[11] = 'X';
    cases.push_back({"not_wave", b, "not a RIFF/WAVE file"});
  }
  cases.push_back({"bare_header", riff_header(), "no data chunk"});
  {
    Bytes b = riff_header();
    put_fmt(b, 1, 1, 16000, 16);
    put_chunk(b, "LIST", {1, 2, 3, 4}, 4);
    cases.push_back({"fmt_without_data", b, "no data chunk"});
  }
  {
    // Six bytes after the fmt chunk: shorter than an 8-byte chunk header, so the
    // walk stops before reading it.
    Bytes b = riff_header();
    put_fmt(b, 1, 1, 16000, 16);
    put_tag(b, "dat");
    put_u32(b, 0);
    b.pop_back();
    cases.push_back({"partial_chunk_header", b, "no data chunk"});
  }
  {
    Bytes b = riff_header();
    put_fmt(b, 1, 1, 16000, 16);
    // 12 header bytes, 8 chunk-header bytes, and 15 of the 16 field bytes.
    b.resize(12 + 8 + 15);  // the fmt body ends one byte short
    cases.push_back({"truncated_fmt", b, "truncated fmt chunk"});
  }
  {
    Bytes b = riff_header();
    put_tag(b, "fmt ");
    // Declares a 16-byte body but supplies none.
    put_u32(b, 16);
    cases.push_back({"fmt_header_only", b, "truncated fmt chunk"});
  }
  {
    Bytes b = riff_header();
    put_fmt(b, 1, 2, 16000, 16);
    // The refusal lists the format tag, channels, rate and bits, in that order.
    cases.push_back({"stereo", b, "unsupported WAV format (1, 2 ch, 16000 Hz, 16 bit)"});
  }
  {
    Bytes b = riff_header();
    // The tag alone decides this refusal; the 40-byte body is complete.
    put_fmt(b, 65534, 1, 16000, 16, 40);
    cases.push_back({"extensible", b, "unsupported WAV format (65534, 1 ch, 16000 Hz, 16 bit)"});
  }
  {
    Bytes b = riff_header();
    put_fmt(b, 1, 1, 44100, 16);
    cases.push_back({"rate", b, "unsupported WAV format (1, 1 ch, 44100 Hz, 16 bit)"});
  }
  {
    Bytes b = riff_header();
    put_fmt(b, 3, 1, 16000, 32);
    cases.push_back({"float", b, "unsupported WAV format (3, 1 ch, 16000 Hz, 32 bit)"});
  }
  {
    Bytes b = riff_header();
    // Data ahead of fmt is refused, not held until the format is known.
    put_chunk(b, "data", {1, 0}, 2);
    put_fmt(b, 1, 1, 16000, 16);
    cases.push_back({"data_before_fmt", b, "data before fmt"});
  }
  return cases;
}

TEST(DecodeWav, RefusesWithExactText) {
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wav(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodeWav, SkipsOtherChunksWithPadByte) {
  Bytes b = riff_header();
  // The declared size is 3 but four bytes follow, and the fourth is the pad byte the walk must
  // step over to reach the next chunk.
  put_chunk(b, "LIST", {9, 9, 9, 0}, 3);  // odd size: followed by one pad byte
  put_fmt(b, 1, 1, 16000, 16);
  // A zero-size chunk is skipped with nothing to read.
  put_chunk(b, "junk", {}, 0);
  // 34 12 decodes to 0x1234 and ff ff decodes to -1.
  put_chunk(b, "data", {0x34, 0x12, 0xff, 0xff}, 4);
  auto decoded = decode_wav(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<int16_t>{0x1234, -1}));
}

TEST(DecodeWav, FmtOfEighteenBytesIsAccepted) {
  Bytes b = riff_header();
  // The two extra zero bytes after the 16 fields are skipped before the data chunk.
  put_fmt(b, 1, 1, 16000, 16, 18);
  put_chunk(b, "data", {5, 0}, 2);
  auto decoded = decode_wav(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<int16_t>{5}));
}

TEST(DecodeWav, ReadsOnlyTheFirstDataChunk) {
  Bytes b = riff_header();
  put_fmt(b, 1, 1, 16000, 16);
  put_chunk(b, "data", {1, 0}, 2);
  // This second data chunk must not appear in the result.
  put_chunk(b, "data", {2, 0}, 2);
  auto decoded = decode_wav(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<int16_t>{1}));
}

TEST(DecodeWav, DataRunningPastTheEndIsReadToTheEnd) {
  Bytes body(501);
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<uint8_t>(i);
  Bytes b = riff_header();
  put_fmt(b, 1, 1, 16000, 16);
  // Declares 1000 bytes but holds only 501, so the samples present are read.
  put_chunk(b, "data", body, 1000);
  auto decoded = decode_wav(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->size(), 250u);  // the odd last byte is ignored
  // Sample 249 comes from bytes 498 and 499, which are 0xf2 and 0xf3, read little-endian.
  EXPECT_EQ((*decoded)[249], static_cast<int16_t>(0xf3f2));
}

TEST(DecodeWav, OddDataSizeIgnoresLastByte) {
  Bytes b = riff_header();
  put_fmt(b, 1, 1, 16000, 16);
  // Five bytes give two whole samples.
  put_chunk(b, "data", {1, 0, 2, 0, 3}, 5);
  auto decoded = decode_wav(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<int16_t>{1, 2}));
}

TEST(DecodeWav, HugeDeclaredChunkSizeEndsTheWalk) {
  Bytes b = riff_header();
  // The walk cannot step over this size, so the fmt chunk after it is never reached.
  put_chunk(b, "LIST", {}, 0xffffffffu);
  put_fmt(b, 1, 1, 16000, 16);
  auto decoded = decode_wav(b);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "no data chunk");
}

// Only the form encode_wav writes passes the check: its own header, whole samples, and a data
// size that the file holds. Every other file gets one reason.
TEST(CheckOwnForm, OnlyTheProgramsOwnFormPasses) {
  // A file written by encode_wav holding `samples` samples of value 7.
  const auto own = [](size_t samples) { return encode_wav(std::vector<int16_t>(samples, 7)); };
  // Overwrites `width` bytes at offset `at`, low byte first, in an 8-sample file: offset 4 is the
  // RIFF size, 28 the byte rate, 32 the block align, 40 the data size.
  const auto changed = [&](size_t at, uint32_t value, int width) {
    Bytes b = own(8);
    for (int i = 0; i < width; ++i)
      b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: the form passes
  };
  // A well-formed file in another format gets the format refusal, not the header one.
  Bytes foreign = riff_header();  // a 48 kHz stereo file of another program
  put_fmt(foreign, 1, 2, 48000, 16);
  put_chunk(foreign, "data", Bytes(16, 1), 16);
  Bytes with_list = riff_header();  // a valid WAV file, but not the program's layout
  put_chunk(with_list, "LIST", {1, 2}, 2);
  put_fmt(with_list, 1, 1, 16000, 16);
  put_chunk(with_list, "data", {1, 0}, 2);
  // One extra byte after the data still passes.
  Bytes trailing = own(8);
  trailing.push_back(0);
  // The header declares 16 data bytes but only 15 remain.
  Bytes cut = own(8);
  cut.pop_back();
  // 43 bytes, one short of the header.
  Bytes short_header = own(0);
  short_header.pop_back();
  const std::vector<Case> cases = {
      {"own, empty", own(0), ""},
      {"own, six seconds", own(96'000), ""},
      {"own, bytes after the data", trailing, ""},
      {"zero length", {}, "not a RIFF/WAVE file"},
      {"garbage", Bytes(192'044, 0xab), "not a RIFF/WAVE file"},
      {"RIFF only", {'R', 'I', 'F', 'F'}, "not a RIFF/WAVE file"},
      {"header cut short", short_header, "not the program's WAV header"},
      {"foreign format", foreign, "unsupported WAV format (1, 2 ch, 48000 Hz, 16 bit)"},
      {"other chunks first", with_list, "not the program's WAV header"},
      {"byte rate", changed(28, 16000, 4), "not the program's WAV header"},
      {"block align", changed(32, 4, 2), "not the program's WAV header"},
      {"RIFF size", changed(4, 36, 4), "not the program's WAV header"},
      {"odd data size", changed(40, 15, 4), "not the program's WAV header"},
      {"data cut short", cut, "data chunk runs past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_own_form(c.bytes);
    // A pass becomes an empty string, so one comparison covers passes and refusals.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

// read_wav, fed a few bytes at a time, gives exactly what decode_wav gives for the same bytes:
// the same samples, or the same refusal.
TEST(ReadWav, InPiecesMatchesDecodeWav) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& c : refusal_cases())
    files.emplace_back(c.name, c.bytes);
  {
    Bytes b = riff_header();
    put_chunk(b, "LIST", {9, 9, 9, 0}, 3);
    put_fmt(b, 1, 1, 16000, 16, 18);
    // An odd-sized LIST chunk, an 18-byte fmt and an odd data chunk cut short, all in one file.
    put_chunk(b, "data", {1, 0, 2, 0, 3}, 1000);  // runs past the end, odd length
    files.emplace_back("odd_and_short", b);
  }
  {
    // A fmt chunk that declares fewer bytes than its fields take: the fields are read all the
    // same, and the walk goes on right after the declared size.
    Bytes b = riff_header();
    put_tag(b, "fmt ");
    put_u32(b, 8);
    put_u16(b, 1);
    put_u16(b, 1);
    put_u32(b, 16000);
    put_chunk(b, "data", {0x10, 0, 0x20, 0}, 4);
    files.emplace_back("short_fmt", b);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    // Up to 99999 samples, so some files are larger than the 70000-byte step.
    std::vector<int16_t> samples(static_cast<size_t>(rng() % 100'000));
    for (auto& s : samples)
      s = static_cast<int16_t>(rng());
    files.emplace_back("round_trip_" + std::to_string(i), encode_wav(samples));
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // Steps of 1, 3 and 7 split chunk headers and samples across calls, while the largest step is
    // limited only by the size requested.
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{70'000}}) {
      SCOPED_TRACE(step);
      size_t at = 0;
      // Hands over the smallest of the size requested, the step and what remains, and returns 0
      // once the bytes run out.
      const WavSource source = [&](std::span<uint8_t> out) -> Result<size_t> {
        EXPECT_LE(out.size(), WAV_READ_PIECE);
        const size_t n = std::min({out.size(), step, bytes.size() - at});
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
      };
      std::vector<int16_t> got;
      // Joins the pieces in order, so `got` can be compared with decode_wav's whole result.
      const WavSink sink = [&](std::span<const int16_t> piece) -> Result<void> {
        got.insert(got.end(), piece.begin(), piece.end());
        return {};
      };
      const auto read = read_wav(source, sink);
      const auto decoded = decode_wav(bytes);
      // Both must succeed or both must fail, and failures must carry the same text.
      ASSERT_EQ(read.has_value(), decoded.has_value());
      if (decoded) {
        EXPECT_EQ(got, *decoded);
      } else {
        EXPECT_EQ(read.error(), decoded.error());
      }
    }
  }
}

// A file of any size is read a piece at a time: never more than WAV_READ_PIECE bytes asked of
// the source, nor more than that in samples handed to the sink at once. Errors of the source
// and the sink end the reading with their own text.
TEST(ReadWav, LargeFileGoesThroughInPieces) {
  // 256 MiB of sample data, which is 128 Mi samples.
  constexpr uint32_t kDataBytes = 256u << 20;
  const auto header = wav_header(kDataBytes / 2);
  uint64_t at = 0;
  const uint64_t total = WAV_HEADER_BYTES + uint64_t{kDataBytes};
  const WavSource source = [&](std::span<uint8_t> out) -> Result<size_t> {
    EXPECT_LE(out.size(), WAV_READ_PIECE);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - at));
    for (size_t i = 0; i < n; ++i, ++at)
      out[i] = at < WAV_HEADER_BYTES ? header[at] : static_cast<uint8_t>(at);
    return n;
  };
  uint64_t samples = 0;
  size_t largest = 0;
  const WavSink sink = [&](std::span<const int16_t> piece) -> Result<void> {
    samples += piece.size();
    largest = std::max(largest, piece.size());
    return {};
  };
  ASSERT_TRUE(read_wav(source, sink).has_value());
  EXPECT_EQ(samples, kDataBytes / 2);
  // Two bytes per sample, so a piece of samples holds at most half a byte piece.
  EXPECT_LE(largest, WAV_READ_PIECE / 2);

  // The source keeps its position in `at`, so it is rewound before it is read again.
  at = 0;
  // The sink's error ends the read and comes back unchanged.
  const WavSink refusing = [](std::span<const int16_t>) -> Result<void> { return Err("full"); };
  EXPECT_EQ(read_wav(source, refusing).error(), "full");
  // The source's error comes back unchanged too.
  const WavSource failing = [](std::span<uint8_t>) -> Result<size_t> { return Err("EIO"); };
  EXPECT_EQ(read_wav(failing, sink).error(), "EIO");
}

}  // namespace
}  // namespace lumarelle::audio
