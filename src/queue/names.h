// File names of the queue: offsets written into names, and the rules that tell chunk audio
// ("000000006000.wav") and merged audio ("tus-000000006000.wav") apart from everything else a
// meeting directory holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumarelle::queue {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view text);

// An offset as it appears in names: decimal, zero-padded to twelve digits; longer numbers keep
// all their digits (6000 gives "000000006000").
std::string offset_text(uint64_t offset_ms);

// The value of an offset number: one or more ASCII digits, optionally after one "+", fitting
// in 64 bits unsigned; leading zeros are allowed. Anything else answers nullopt.
std::optional<uint64_t> parse_offset(std::string_view text);

// The offset of a chunk audio name ("<offset number>.wav"), or nullopt for any other name.
std::optional<uint64_t> chunk_offset(std::string_view name);

// The offset of a merged audio name ("tus-<offset number>.wav"), or nullopt for any other name.
std::optional<uint64_t> merged_offset(std::string_view name);

}  // namespace lumarelle::queue
