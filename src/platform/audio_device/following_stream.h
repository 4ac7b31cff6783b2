// FollowingStream: an input stream on PulseAudio (or PipeWire's PulseAudio service) that
// records the default device and follows it, on the process's StreamLoop.
//
// It is built (connected and corked) and started on the caller's thread, which takes the loop
// lock; from then on everything happens on the loop's thread with the lock held: libpulse's
// callbacks, the timers, and the layer's callbacks to the owner (data, error, restart,
// resume). The one exception is the release, which takes in what is in flight and hands it to
// the data callback on the releasing thread.
//
// What it does when the server's devices, the stream or the connection change is decided by
// its FollowMachine, one event at a time; the stream carries out the machine's actions and
// feeds back what comes of them. It reconnects rather than letting the server move it (a
// server that rescues a stream whose source vanished moves it to the default source, which
// would put the microphone into system audio).
//
// Audio: a playing stream asks for kFragment and takes part in the loop's rounds; at the end of
// every round (and at once when much has gathered) it hands everything the server has sent to
// the data callback as one block, so a block reaches the owner within kFragment + kRound of
// being captured. Before it lets a stream go for another device it first takes in that
// stream's audio already sent, as a release does.
//
// Whatever it lets go of (a stream, a question, a connection) goes to its Retirer, which
// silences it at once and ends it the way its state needs, never inside its own callbacks; a
// stream still being set up is ended once the server has answered its creation.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/audio_device/audio_device.h"
#include "platform/audio_device/follow_machine.h"
#include "platform/audio_device/loop_timer.h"
#include "platform/audio_device/pulse_probe.h"
#include "platform/audio_device/retirer.h"
#include "platform/audio_device/stream_loop.h"

namespace lumarelle::audio_device::pulse {

class FollowingStream final : public Stream {
 public:
  // How much audio the source may hold before it posts it. The server's cost of serving the
  // stream follows this (it renders and posts at that rate): 20 ms costs it about half what
  // 10 ms does, and with the loop's rounds a block still reaches the owner within about 30 ms.
  static constexpr std::chrono::milliseconds kFragment{20};
  // Audio gathered beyond this much is handed on at once rather than at the end of the round.
  static constexpr std::chrono::milliseconds kMaxGather{250};
  // A stream that has delivered this long since it became ready counts as flowing: the
  // back-off starts again from its first step, and a loss reported before is over.
  static constexpr std::chrono::milliseconds kSteady{500};
  // How long a release waits for the server to answer before it gives up what is in flight.
  static constexpr std::chrono::seconds kReleaseDeadline{1};

  struct Callbacks {
    RawDataCallback on_data;
    ErrorCallback on_error;
    RestartCallback on_restart;
    ResumeCallback on_resume;
  };

  FollowingStream(bool output, SampleFormat format, Callbacks callbacks);
  FollowingStream(const FollowingStream&) = delete;
  FollowingStream& operator=(const FollowingStream&) = delete;
  ~FollowingStream() override;

  // Connects and sets up a corked recording of `device` with `spec` and `map`, kept for every
  // later connection (the server converts). Caller's thread.
  Result<void> open(const DeviceInfo& device, const pa_sample_spec& spec,
                    const pa_channel_map& map);
  // Starts delivering and following. Caller's thread.
  Result<void> play() override;

 private:
  using Event = FollowMachine::Event;
  using EventKind = FollowMachine::EventKind;

  // Everything below runs with the loop lock held.
  Result<void> connect_first(const DeviceInfo& device);
  bool connect_context();
  void subscribe();
  bool connect_stream(const DeviceInfo& device, bool corked);
  bool stream_ready() const;
  std::string current_source() const;

  // Hands the event to the machine and carries out its actions; events raised meanwhile are
  // taken in turn after them.
  void post(Event event);
  void carry_out(const FollowMachine::Action& action);

  void ask();
  void answered(const DeviceInfo& info);
  void start_taking_in_flight();
  void take_in_flight();  // the release's: waits for the server's answer
  void drain();
  void note_delivery();
  void report_loss();

  // Hand the stream (or the connection and everything on it) to the retirer.
  void drop_stream();
  void drop_connection();

  static void on_context_state(pa_context* context, void* self);
  static void on_stream_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, size_t readable, void* self);
  static void on_moved(pa_stream* stream, void* self);
  static void on_server_event(pa_context*, pa_subscription_event_type_t event, uint32_t,
                              void* self);
  static void on_in_flight(pa_stream* stream, int, void* self);
  static void on_cork(pa_stream*, int success, void* self);
  static void on_sync(pa_stream*, int, void* self);

  const bool output_;  // follows the default output (its monitor) or the default input
  const SampleFormat format_;
  const Callbacks callbacks_;
  pa_sample_spec spec_{};  // kept across reconnections
  pa_channel_map map_{};
  size_t max_gather_bytes_ = 0;

  std::shared_ptr<StreamLoop> loop_;
  // Everything below is guarded by the loop lock.
  FollowMachine machine_;
  std::deque<Event> events_;  // raised while the machine's actions are carried out
  bool posting_ = false;      // post() is carrying out actions
  uint64_t idle_hook_ = 0;    // drains this stream at the end of every round
  bool in_rounds_ = false;    // playing: the loop gathers in rounds for it
  bool built_ = false;        // open() succeeded: failures from now on are reported

  pa_context* context_ = nullptr;  // the connection the stream and its subscription use
  pa_stream* stream_ = nullptr;    // the current stream (or the one being set up), on source_
  std::string source_;
  std::string description_;                // of the device behind source_
  DeviceInfo target_;                      // the device of the last answer that found one
  std::unique_ptr<DefaultLookup> lookup_;  // the question out now, if any
  std::string last_error_;                 // the text of the latest failure, for the loss report

  // Delivery since the last restart: when the first block came, and whether it flows.
  std::optional<std::chrono::steady_clock::time_point> first_block_at_;
  bool flowing_ = false;

  std::optional<LoopTimer> lookup_retry_;  // asks again when the default named no device
  std::optional<LoopTimer> settle_;        // looks again after a device came or went
  std::optional<LoopTimer> reconnect_;     // the back-off before the next attempt

  // Ends what the stream lets go of; made in open(), ended with the release.
  std::optional<Retirer> retirer_;

  bool cork_done_ = false;
  bool cork_ok_ = false;
  bool sync_done_ = false;
  std::vector<uint64_t> gathered_;  // the audio of one round, aligned for any sample type
};

}  // namespace lumarelle::audio_device::pulse
