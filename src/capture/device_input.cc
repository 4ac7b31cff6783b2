#include "capture/device_input.h"

#include <utility>

#include "mixer/source_feed.h"

namespace lumarelle::capture::device_input {
namespace {

// Builds a stopped stream of sample type T whose callbacks feed `feed` and report to `status`.
template <class T>
Result<StreamPtr> build(audio_device::Device& device, const audio_device::StreamConfig& config,
                        std::shared_ptr<SourceFeed> feed, const std::string& label,
                        StatusCallback status) {
  // Owned by the data callback and used only on the stream's thread.
  struct DataState {
    std::shared_ptr<SourceFeed> feed;
    std::vector<float> scratch;
  };
  auto state = std::make_shared<DataState>(DataState{std::move(feed), {}});
  auto on_data = [state](std::span<const T> block) {
    convert(block, state->scratch);
    state->feed->feed_interleaved(state->scratch);
  };
  auto on_error = [label, status = std::move(status)](std::string text) {
    if (status && *status) (*status)(label + ": " + text);
  };
  return device.build_input_stream<T>(config, std::move(on_data), std::move(on_error));
}

}  // namespace

Result<StreamPtr> open(audio_device::Device& device,
                       const audio_device::SupportedStreamConfig& config, SharedMixer mixer,
                       size_t index, const std::string& label, StatusCallback status) {
  // The feed counts a channel count of 0 as 1.
  auto feed =
      std::make_shared<SourceFeed>(std::move(mixer), index, config.sample_rate, config.channels);
  audio_device::StreamConfig stream_config = config.config();

  Result<StreamPtr> stream;
  using audio_device::SampleFormat;
  switch (config.sample_format) {
    case SampleFormat::kI16:
      stream = build<int16_t>(device, stream_config, std::move(feed), label, std::move(status));
      break;
    case SampleFormat::kI32:
      stream = build<int32_t>(device, stream_config, std::move(feed), label, std::move(status));
      break;
    case SampleFormat::kU16:
      stream = build<uint16_t>(device, stream_config, std::move(feed), label, std::move(status));
      break;
    case SampleFormat::kF32:
      stream = build<float>(device, stream_config, std::move(feed), label, std::move(status));
      break;
    case SampleFormat::kF64:
      stream = build<double>(device, stream_config, std::move(feed), label, std::move(status));
      break;
    default:
      return Err(label + ": unsupported sample format " +
                 std::string(audio_device::sample_format_name(config.sample_format)));
  }
  if (!stream) return Err(label + ": " + stream.error());
  if (Result<void> played = (*stream)->play(); !played) {
    stream->reset();
    return Err(label + ": " + played.error());
  }
  return stream;
}

}  // namespace lumarelle::capture::device_input
