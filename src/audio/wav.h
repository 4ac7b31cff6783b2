// The one WAV form the program stores and uploads: RIFF/WAVE, 16-bit PCM, mono, 16000 Hz,
// with a 44-byte header and nothing else. The queue derives a file's duration from its size
// as (size - WAV_HEADER_BYTES) / 2 samples at MIX_RATE, so the header length is a contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "audio/mix_rate.h"
#include "common/result.h"

namespace lumarelle::audio {

inline constexpr size_t WAV_HEADER_BYTES = 44;

// The longest file of this form: the header and the most sample bytes its 32-bit size field
// can count (an even number, whole samples).
inline constexpr uint64_t MAX_WAV_BYTES = WAV_HEADER_BYTES + 0xFFFF'FFFEull;

// The 44-byte header of a file holding `sample_count` samples, as encode_wav writes it. A
// writer that does not know the count yet writes wav_header(0) first and the final header over
// it once the samples are in.
std::array<uint8_t, WAV_HEADER_BYTES> wav_header(uint64_t sample_count);

// The bytes of a WAV file holding `samples`: exactly WAV_HEADER_BYTES + 2 * samples.size().
std::vector<uint8_t> encode_wav(std::span<const int16_t> samples);

// The samples of the first "data" chunk of a 16-bit mono 16000 Hz PCM file. Errors:
// "not a RIFF/WAVE file", "truncated fmt chunk",
// "unsupported WAV format (<tag>, <channels> ch, <rate> Hz, <bits> bit)", "data before fmt",
// "no data chunk". A "data" chunk that runs past the end of the file is read up to the end.
Result<std::vector<int16_t>> decode_wav(std::span<const uint8_t> bytes);

// Whether `bytes` are a whole file of the program's own form: the 44-byte header exactly as
// wav_header writes it, for 16-bit mono PCM at 16000 Hz, and a "data" size that the bytes
// after the header hold. Errors: "not a RIFF/WAVE file",
// "unsupported WAV format (<tag>, <channels> ch, <rate> Hz, <bits> bit)" (decode_wav's texts,
// for the files it refuses too), "not the program's WAV header", "data chunk runs past the end
// of the file".
Result<void> check_own_form(std::span<const uint8_t> bytes);

// Where read_wav takes a file's bytes from: it fills the front of the span it is given and
// answers how many bytes it put there (0 only at the end of the file), or an error text.
using WavSource = std::function<Result<size_t>(std::span<uint8_t>)>;
// Where read_wav hands the samples of the "data" chunk, a piece at a time; an error text ends
// the reading.
using WavSink = std::function<Result<void>(std::span<const int16_t>)>;

// The most bytes read_wav asks its source for, or holds, at a time.
inline constexpr size_t WAV_READ_PIECE = 64 * 1024;

// decode_wav for a file of any size: the same checks, texts and samples, taken from `source`
// and handed to `sink` in pieces, so that at most WAV_READ_PIECE bytes (and as many samples)
// are held at once. Stops reading after the first "data" chunk. An error of the source or the
// sink is answered unchanged.
Result<void> read_wav(const WavSource& source, const WavSink& sink);

}  // namespace lumarelle::audio
