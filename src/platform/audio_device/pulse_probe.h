// The one-shot questions to the sound server (PulseAudio, or PipeWire's PulseAudio service):
// which devices are the defaults and what they are. Probe asks on the calling thread with a
// deadline; DefaultLookup asks on the stream loop, over a connection of its own, and answers
// through a callback there.
//
// Devices: the default output device is the server's default sink, and a recording of it reads
// the sink's monitor source (what the sink plays); the default input device is the server's
// default source, unless that is a monitor (the server's fallback when it has no capture
// device). A placeholder sink ("auto_null", which a server offers when it has no output
// device) counts as no output device.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/audio_device/audio_device.h"

namespace lumarelle::audio_device::pulse {

// The name every connection of the program gives the server.
inline constexpr const char* kClientName = "Lumarelle";

// libpulse's text of an error code.
std::string error_text(int error);

// The layer's sample format of a server format, if the layer knows it.
std::optional<SampleFormat> from_pulse(pa_sample_format_t format);
// The server format a stream of `format` is built for (in the machine's byte order): I16, I32
// and F32; the server converts any of its formats to these.
std::optional<pa_sample_format_t> to_pulse(SampleFormat format);

// What the server says of a sink or a source.
struct DeviceInfo {
  std::string name;           // empty: the server named no device that exists
  std::string description;    // what a person knows the device by
  std::string record_source;  // the source a recording of this device reads
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool found = false;  // a device to record: not a placeholder, not a monitor as microphone
};

DeviceInfo describe(const pa_sink_info& sink);
DeviceInfo describe(const pa_source_info& source);

// The default sink (`output`) or source, asked on the calling thread (at most 5 s); a
// DeviceInfo that is not `found` when there is none or the server cannot be reached.
DeviceInfo probe_default(bool output);

// One question for the default sink (`output`) or source, asked on the loop `api` runs, over a
// connection of its own: PipeWire's service can keep an older connection's idea of the default
// after its session manager chose another one. Every question started is answered exactly once,
// unless it is cancelled first: on the loop's thread with the loop lock held; a server that
// cannot be reached, or that goes away before it has answered, answers a DeviceInfo with no
// name. Created, started and destroyed with the loop lock held; never destroyed from inside its
// own answer (a Retirer ends it later).
class DefaultLookup {
 public:
  using Done = std::function<void(const DeviceInfo& answer)>;

  DefaultLookup(pa_mainloop_api* api, bool output, Done done);
  DefaultLookup(const DefaultLookup&) = delete;
  DefaultLookup& operator=(const DefaultLookup&) = delete;
  ~DefaultLookup();

  // Connects and asks. When the connection fails at once, `done` is called before this
  // returns.
  void start();
  // From now on `done` is not called.
  void cancel();

 private:
  static void on_state(pa_context* context, void* self);
  static void on_server_info(pa_context* context, const pa_server_info* server, void* self);
  static void on_sink_info(pa_context*, const pa_sink_info* sink, int eol, void* self);
  static void on_source_info(pa_context*, const pa_source_info* source, int eol, void* self);
  void answer(const DeviceInfo& info);

  const bool output_;
  Done done_;  // empty once answered or cancelled
  pa_context* context_;
  DeviceInfo found_;  // the answer being gathered
};

}  // namespace lumarelle::audio_device::pulse
