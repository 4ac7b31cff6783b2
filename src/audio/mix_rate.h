// The system rate: every sample after capture is 16000 Hz mono.
#pragma once

#include <cstdint>

namespace lumarelle::audio {

inline constexpr uint32_t MIX_RATE = 16000;

}  // namespace lumarelle::audio
