/*
 * Opens one device's input stream and feeds its samples into the recording's mixer through a
 * SourceFeed. open picks the sample type that matches the device's format, build wires the stream
 * callbacks to a shared state, and then the stream is started. The first block after each start or
 * restart carries a timeline position, so the feed can place it on the recording's clock. Errors
 * and resumes flip the source's delivering flag and reach the status callback prefixed with the
 * source's label.
 */
#include "capture/device_input.h"

#include <utility>

#include "mixer/source_feed.h"

namespace lumarelle::capture::device_input {
namespace {

constexpr uint64_t kMixRate = 16000;

// What the stream's callbacks share; used only on the stream's thread.
struct StreamState {
  std::shared_ptr<SourceFeed> feed;
  std::vector<float> scratch;
  Timeline timeline;
  bool align_next = true;  // the next block is the first since the stream (re)started
};

// Builds a stopped stream of sample type T whose callbacks feed `feed` and report to `status`.
template <class T>
Result<StreamPtr> build(audio_device::Device& device, const audio_device::StreamConfig& config,
                        std::shared_ptr<SourceFeed> feed, const std::string& label,
                        StatusCallback status, Timeline timeline, DeliveringCallback delivering) {
  auto state = std::make_shared<StreamState>(StreamState{std::move(feed), {}, std::move(timeline)});
  auto on_data = [state](std::span<const T> block) {
    convert(block, state->scratch);
    // Only the first block since a start or a restart is passed with a position; on_restart sets
    // the flag again, so the block after a device restart is placed anew.
    if (state->align_next) {
      state->align_next = false;
      state->feed->feed_interleaved(state->scratch, state->timeline.position());
    } else {
      state->feed->feed_interleaved(state->scratch);
    }
  };
  auto report = [label, status = std::move(status)](std::string text) {
    if (status && *status) (*status)(label + ": " + text);
  };
  auto on_error = [report, delivering](std::string text) {
    // The flag is cleared before the report, so a listener hearing the error already sees the
    // source as not delivering.
    if (delivering) delivering(false);
    report(std::move(text));
  };
  auto on_restart = [state](const audio_device::Restart&) { state->align_next = true; };
  auto on_resume = [report, delivering](const std::string& device) {
    if (delivering) delivering(true);
    report("recording again from " + device);
  };
  return device.build_input_stream<T>(config, std::move(on_data), std::move(on_error),
                                      std::move(on_restart), std::move(on_resume));
}

}  // namespace

uint64_t Timeline::position() const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - origin).count();
  // A clock reading at or before the origin gives 0 rather than a wrapped huge value.
  if (since <= 0) return 0;
  // Nanoseconds become microseconds, then samples at 16000 Hz: 1.5 s is 1500000 µs, times 16000 is
  // 24000000000, divided by 1000000 gives 24000.
  return static_cast<uint64_t>(since) / 1000 * kMixRate / 1000000;
}

Result<StreamPtr> open(audio_device::Device& device,
                       const audio_device::SupportedStreamConfig& config, SharedMixer mixer,
                       size_t index, const std::string& label, StatusCallback status,
                       Timeline timeline, DeliveringCallback delivering) {
  // The feed counts a channel count of 0 as 1.
  auto feed =
      std::make_shared<SourceFeed>(std::move(mixer), index, config.sample_rate, config.channels);
  audio_device::StreamConfig stream_config = config.config();

  Result<StreamPtr> stream;
  // The generic lambda moves the feed and callbacks into whichever build instance the switch
  // picks; it runs at most once.
  auto build_as = [&]<class T>() {
    stream = build<T>(device, stream_config, std::move(feed), label, std::move(status),
                      std::move(timeline), std::move(delivering));
  };
  using audio_device::SampleFormat;
  switch (config.sample_format) {
    case SampleFormat::kI16:
      build_as.operator()<int16_t>();
      break;
    case SampleFormat::kI32:
      build_as.operator()<int32_t>();
      break;
    case SampleFormat::kU16:
      build_as.operator()<uint16_t>();
      break;
    case SampleFormat::kF32:
      build_as.operator()<float>();
      break;
    case SampleFormat::kF64:
      build_as.operator()<double>();
      break;
    default:
      return Err(label + ": unsupported sample format " +
                 std::string(audio_device::sample_format_name(config.sample_format)));
  }
  if (!stream) return Err(label + ": " + stream.error());
  // A stream that fails to start is released before the error is returned.
  if (Result<void> played = (*stream)->play(); !played) {
    stream->reset();
    return Err(label + ": " + played.error());
  }
  return stream;
}

}  // namespace lumarelle::capture::device_input
