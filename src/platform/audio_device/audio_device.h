// The audio device layer: the narrow view of the platform's sound system that capture needs.
//
// A Host answers the default output and input devices; a Device answers its default stream
// configuration and builds input streams of one sample type. An input stream built on an output
// device captures what that device plays (loopback).
//
// Threads: the layer runs its streams on a thread of its own (one for all of them). A stream's
// callbacks are called there, one at a time, with one exception: releasing a stream first
// hands what is in flight to the data callback, on the releasing thread. Either way the
// callbacks of all streams run one at a time. Once a Stream's destructor returns, none of
// its callbacks runs again. A stream must not be released from inside its own callbacks, nor by
// a thread holding a lock that they take (the release waits for a callback in progress). The
// callbacks must be quick: every stream waits while one runs.
//
// A stream built on a default device follows the default: when another device becomes the
// default, the stream moves on to it; when its device goes away, or the sound system itself
// (a server that restarts or crashes), the error callback says so once, and the stream moves
// on to the default device as soon as there is one again, trying again with a growing delay
// while attempts fail. Each time the stream begins delivering from a new connection after its
// start, the restart callback runs before the first block from there: the span since the
// previous block was not captured. After a reported error, the resume callback runs once the
// stream delivers steadily again; until then further failures are not reported again. A
// placeholder output (a sink with no device behind it) counts as no device, and a monitor of an
// output is never taken as the default input.
//
// Every failure is a text (Result<T>); stream errors reach the error callback as a text too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumarelle::audio_device {

// Sample formats a device may report. Capture accepts I16, I32, U16, F32 and F64.
enum class SampleFormat {
  kI8,
  kI16,
  kI24,
  kI32,
  kI64,
  kU8,
  kU16,
  kU24,
  kU32,
  kU64,
  kF32,
  kF64,
  kDsdU8,
  kDsdU16,
  kDsdU32,
  kAlaw,
  kUlaw,
};

// The format's short name: "i16", "f32", "u8", "dsdu16", ...
std::string_view sample_format_name(SampleFormat format);

// The sample type that carries each format a stream can be built for.
template <class T>
struct SampleTypeOf;
template <>
struct SampleTypeOf<int16_t> {
  static constexpr SampleFormat kFormat = SampleFormat::kI16;
};
template <>
struct SampleTypeOf<int32_t> {
  static constexpr SampleFormat kFormat = SampleFormat::kI32;
};
template <>
struct SampleTypeOf<uint16_t> {
  static constexpr SampleFormat kFormat = SampleFormat::kU16;
};
template <>
struct SampleTypeOf<float> {
  static constexpr SampleFormat kFormat = SampleFormat::kF32;
};
template <>
struct SampleTypeOf<double> {
  static constexpr SampleFormat kFormat = SampleFormat::kF64;
};

// What a stream is opened with. The buffer size is always the layer's default.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// A device's default stream configuration.
struct SupportedStreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::kF32;

  StreamConfig config() const { return {channels, sample_rate}; }
};

// One block of interleaved samples, as raw bytes of the stream's sample type. The pointer is
// aligned for that type and `samples` counts samples (not frames, not bytes).
using RawDataCallback = std::function<void(const void* data, size_t samples)>;
// A stream error's text: the stream has stopped delivering (its device went away, or the
// sound system was lost). It is not closed: it delivers again, after a restart, when there is
// a device to move on to.
using ErrorCallback = std::function<void(std::string text)>;

// The stream is about to deliver from a new connection to a device (another default, or the
// same one again after a loss); `device` names it.
struct Restart {
  std::string device;
};
using RestartCallback = std::function<void(const Restart& restart)>;
// After a reported error: the stream has delivered steadily again since its last restart, from
// `device`.
using ResumeCallback = std::function<void(const std::string& device)>;

// A running (or built, not yet started) input stream. Destroying it stops it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts delivering blocks.
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual std::string name() const = 0;
  // The configuration the device plays with (for an output device).
  virtual Result<SupportedStreamConfig> default_output_config() = 0;
  // The configuration the device records with (for an input device).
  virtual Result<SupportedStreamConfig> default_input_config() = 0;

  // Builds a stopped input stream delivering samples of `format`.
  virtual Result<std::unique_ptr<Stream>> build_input_stream_raw(
      const StreamConfig& config, SampleFormat format, RawDataCallback on_data,
      ErrorCallback on_error, RestartCallback on_restart, ResumeCallback on_resume) = 0;

  // Typed form: T is int16_t, int32_t, uint16_t, float or double.
  template <class T>
  Result<std::unique_ptr<Stream>> build_input_stream(
      const StreamConfig& config, std::function<void(std::span<const T>)> on_data,
      ErrorCallback on_error, RestartCallback on_restart, ResumeCallback on_resume) {
    return build_input_stream_raw(
        config, SampleTypeOf<T>::kFormat,
        [on_data = std::move(on_data)](const void* data, size_t samples) {
          on_data(std::span<const T>(static_cast<const T*>(data), samples));
        },
        std::move(on_error), std::move(on_restart), std::move(on_resume));
  }
};

class Host {
 public:
  virtual ~Host() = default;
  // nullptr when there is none (or the sound system cannot be reached).
  virtual std::unique_ptr<Device> default_output_device() = 0;
  virtual std::unique_ptr<Device> default_input_device() = 0;
};

// The platform's host: PulseAudio on Linux.
std::shared_ptr<Host> default_host();

}  // namespace lumarelle::audio_device
