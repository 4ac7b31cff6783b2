// The one WAV form the program stores and uploads: RIFF/WAVE, 16-bit PCM, mono, 16000 Hz,
// with a 44-byte header and nothing else. The queue derives a file's duration from its size
// as (size - WAV_HEADER_BYTES) / 2 samples at MIX_RATE, so the header length is a contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/mix_rate.h"
#include "common/result.h"

namespace lumarelle::audio {

inline constexpr size_t WAV_HEADER_BYTES = 44;

// The bytes of a WAV file holding `samples`: exactly WAV_HEADER_BYTES + 2 * samples.size().
std::vector<uint8_t> encode_wav(std::span<const int16_t> samples);

// The samples of the first "data" chunk of a 16-bit mono 16000 Hz PCM file. Errors:
// "not a RIFF/WAVE file", "truncated fmt chunk",
// "unsupported WAV format (<tag>, <channels> ch, <rate> Hz, <bits> bit)", "data before fmt",
// "no data chunk". A "data" chunk that runs past the end of the file is read up to the end.
Result<std::vector<int16_t>> decode_wav(std::span<const uint8_t> bytes);

}  // namespace lumarelle::audio
