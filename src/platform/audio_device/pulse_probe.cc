/*
 * Asks the sound server for its default sink or source in two ways. probe_default runs a private
 * main loop on the calling thread and blocks through connect, server info and the device query,
 * all within one five-second deadline. DefaultLookup does the same on a caller's main loop API
 * without blocking: its callbacks chain connect, server info and device info, and it calls done
 * once, with what it found or with an empty DeviceInfo on any failure. Both turn the server's
 * record into a DeviceInfo through describe, which marks placeholder sinks and monitor sources as
 * not found.
 */
#include "platform/audio_device/pulse_probe.h"

#include <string_view>
#include <utility>

namespace lumarelle::audio_device::pulse {
namespace {

// How long a probe of the server may take before it counts as failed.
constexpr auto kProbeDeadline = std::chrono::seconds(5);

// The sink a server offers in place of an output device when it has none.
constexpr std::string_view kPlaceholderSink = "auto_null";

// The server's default sink (output) or source (input) name, or empty.
std::string default_name(const pa_server_info* server, bool output) {
  if (server == nullptr) return {};
  const char* value = output ? server->default_sink_name : server->default_source_name;
  return value != nullptr ? value : "";
}

// One synchronous connection to the server, driven on the calling thread.
class Probe {
 public:
  // The deadline is taken at construction, so connect and every later wait share one five-second
  // budget rather than each getting its own.
  Probe()
      : deadline_(std::chrono::steady_clock::now() + kProbeDeadline),
        loop_(pa_mainloop_new()),
        context_(pa_context_new(pa_mainloop_get_api(loop_), kClientName)) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // The context is disconnected and released before the loop it was made on is freed.
  ~Probe() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }

  Result<void> connect() {
    if (context_ == nullptr) return Err(error_text(PA_ERR_INTERNAL));
    // With NOAUTOSPAWN a server that is not running is a failure, not something to start.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(error_text(pa_context_errno(context_)));
    }
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      // A failed or terminated context ends the wait with the context's own error; the setup
      // states keep iterating.
      if (!PA_CONTEXT_IS_GOOD(state)) return Err(error_text(pa_context_errno(context_)));
      if (!iterate()) return Err(error_text(PA_ERR_TIMEOUT));
    }
  }

  // Runs the loop until the operation has finished; false when it could not.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!iterate()) {
        // On timeout the operation is cancelled so its callback cannot later write into the
        // caller's stack variables.
        pa_operation_cancel(op);
        ok = false;
        break;
      }
    }
    pa_operation_unref(op);
    return ok;
  }

  pa_context* context() const { return context_; }

 private:
  // One round of the loop, waiting at most until the deadline; false once it has passed or
  // the loop fails.
  bool iterate() {
    auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // The time left is the poll timeout in microseconds, so a round never sleeps past the
    // deadline.
    if (pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_;
  pa_context* context_;
};

}  // namespace

std::string error_text(int error) {
  return pa_strerror(error);
}

// Both byte orders give the same SampleFormat, so a big-endian device reports the same format as a
// little-endian one.
std::optional<SampleFormat> from_pulse(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::kU8;
    case PA_SAMPLE_ALAW:
      return SampleFormat::kAlaw;
    case PA_SAMPLE_ULAW:
      return SampleFormat::kUlaw;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::kI16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::kF32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::kI32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::kI24;
    default:
      return std::nullopt;
  }
}

std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::kI32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::kF32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

// A sink as an output device: recorded through its monitor, unless it is a placeholder.
DeviceInfo describe(const pa_sink_info& sink) {
  DeviceInfo info;
  info.name = sink.name;
  info.description = sink.description != nullptr ? sink.description : sink.name;
  info.record_source = sink.monitor_source_name != nullptr ? sink.monitor_source_name : "";
  info.spec = sink.sample_spec;
  info.map = sink.channel_map;
  // A sink with no monitor, or the auto_null placeholder, is still described but marked not found.
  info.found = !info.record_source.empty() && info.name != kPlaceholderSink;
  return info;
}

// A source as an input device. Without a capture device the server falls back to a sink's
// monitor: that is no microphone, and recording it would capture the system's sound a second
// time.
DeviceInfo describe(const pa_source_info& source) {
  DeviceInfo info;
  info.name = source.name;
  info.description = source.description != nullptr ? source.description : source.name;
  info.record_source = source.name;
  info.spec = source.sample_spec;
  info.map = source.channel_map;
  // Marked not found when it is the monitor of a sink; name, spec and map are still filled in.
  info.found = source.monitor_of_sink == PA_INVALID_INDEX;
  return info;
}

DeviceInfo probe_default(bool output) {
  DeviceInfo info;
  Probe probe;
  if (!probe.connect()) return info;

  // The pair carries the direction in and the default name out through the callback's void
  // pointer, since a lambda passed as a C callback captures nothing.
  std::pair<std::string, bool> server_query{{}, output};
  auto on_server = [](pa_context*, const pa_server_info* server, void* data) {
    auto* query = static_cast<std::pair<std::string, bool>*>(data);
    query->first = default_name(server, query->second);
  };
  if (!probe.wait(pa_context_get_server_info(probe.context(), on_server, &server_query))) {
    return info;
  }
  const std::string& name = server_query.first;
  // Empty when the server has no default or the server-info reply carried none.
  if (name.empty()) return info;

  if (output) {
    auto on_sink = [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
      if (eol == 0 && sink != nullptr) *static_cast<DeviceInfo*>(data) = describe(*sink);
    };
    // The wait's result is not checked; info holds only what the callback wrote, if it ran.
    probe.wait(pa_context_get_sink_info_by_name(probe.context(), name.c_str(), on_sink, &info));
  } else {
    auto on_source = [](pa_context*, const pa_source_info* source, int eol, void* data) {
      if (eol == 0 && source != nullptr) *static_cast<DeviceInfo*>(data) = describe(*source);
    };
    probe.wait(pa_context_get_source_info_by_name(probe.context(), name.c_str(), on_source, &info));
  }
  return info;
}

DefaultLookup::DefaultLookup(pa_mainloop_api* api, bool output, Done done)
    : output_(output), done_(std::move(done)), context_(pa_context_new(api, kClientName)) {}

// The state callback is cleared first so disconnecting cannot call on_state on a lookup being
// destroyed.
DefaultLookup::~DefaultLookup() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
}

// A context that could not be made answers empty at once, from inside start.
void DefaultLookup::start() {
  if (context_ == nullptr) {
    answer(DeviceInfo{});
    return;
  }
  pa_context_set_state_callback(context_, &DefaultLookup::on_state, this);
  // A connection refused at once may already have been failed through on_state, which
  // answered; answer() answers only the first time.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    answer(DeviceInfo{});
  }
}

void DefaultLookup::cancel() {
  // Cancelling only drops done: the connection stays open until destruction, and later callbacks
  // reach answer, which then does nothing.
  done_ = nullptr;
}

// done is cleared before it is called, so an answer from inside done, or any later one, is
// ignored.
void DefaultLookup::answer(const DeviceInfo& info) {
  if (!done_) return;
  Done done = std::exchange(done_, nullptr);
  done(info);
}

void DefaultLookup::on_state(pa_context* context, void* self_ptr) {
  auto* self = static_cast<DefaultLookup*>(self_ptr);
  const pa_context_state_t state = pa_context_get_state(context);
  // READY sends the server-info query; its operation is released at once because the reply arrives
  // through on_server_info.
  if (state == PA_CONTEXT_READY) {
    pa_operation* op = pa_context_get_server_info(context, &DefaultLookup::on_server_info, self);
    if (op != nullptr) {
      pa_operation_unref(op);
      return;
    }
  } else if (PA_CONTEXT_IS_GOOD(state)) {
    // States still on the way to READY just wait; a failed query or a bad state falls through to
    // answer empty.
    return;
  }
  pa_context_set_state_callback(context, nullptr, nullptr);
  self->answer(DeviceInfo{});
}

void DefaultLookup::on_server_info(pa_context* context, const pa_server_info* server,
                                   void* self_ptr) {
  auto* self = static_cast<DefaultLookup*>(self_ptr);
  const std::string name = default_name(server, self->output_);
  pa_operation* op = nullptr;
  // The direction picks the sink or source query; an empty default skips both and answers empty.
  if (!name.empty()) {
    op = self->output_ ? pa_context_get_sink_info_by_name(context, name.c_str(),
                                                          &DefaultLookup::on_sink_info, self)
                       : pa_context_get_source_info_by_name(context, name.c_str(),
                                                            &DefaultLookup::on_source_info, self);
  }
  if (op == nullptr) {
    self->answer(DeviceInfo{});
    return;
  }
  pa_operation_unref(op);
}

void DefaultLookup::on_sink_info(pa_context*, const pa_sink_info* sink, int eol, void* self_ptr) {
  auto* self = static_cast<DefaultLookup*>(self_ptr);
  // The query calls back per entry and then once with eol set (negative on error); the answer goes
  // out at that end, with the last entry seen, or found_ as it stands if none came.
  if (eol == 0 && sink != nullptr) {
    self->found_ = describe(*sink);
  } else {
    self->answer(self->found_);
  }
}

void DefaultLookup::on_source_info(pa_context*, const pa_source_info* source, int eol,
                                   void* self_ptr) {
  auto* self = static_cast<DefaultLookup*>(self_ptr);
  if (eol == 0 && source != nullptr) {
    self->found_ = describe(*source);
  } else {
    self->answer(self->found_);
  }
}

}  // namespace lumarelle::audio_device::pulse
