/*
 * Maps each SampleFormat to a short lowercase name for logs and messages, with "unknown" for any
 * value that matches no enumerator.
 */
#include "platform/audio_device/audio_device.h"

namespace lumarelle::audio_device {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8:
      return "i8";
    case SampleFormat::kI16:
      return "i16";
    case SampleFormat::kI24:
      return "i24";
    case SampleFormat::kI32:
      return "i32";
    case SampleFormat::kI64:
      return "i64";
    case SampleFormat::kU8:
      return "u8";
    case SampleFormat::kU16:
      return "u16";
    case SampleFormat::kU24:
      return "u24";
    case SampleFormat::kU32:
      return "u32";
    case SampleFormat::kU64:
      return "u64";
    case SampleFormat::kF32:
      return "f32";
    case SampleFormat::kF64:
      return "f64";
    case SampleFormat::kDsdU8:
      return "dsdu8";
    case SampleFormat::kDsdU16:
      return "dsdu16";
    case SampleFormat::kDsdU32:
      return "dsdu32";
    case SampleFormat::kAlaw:
      return "alaw";
    case SampleFormat::kUlaw:
      return "ulaw";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer;
  // leaving out a default label lets a compiler's switch warning still flag an enumerator with no
  // case.
  return "unknown";
}

}  // namespace lumarelle::audio_device
