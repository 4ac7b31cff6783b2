#include "platform/audio_device/following_stream.h"

#include <cstring>
#include <utility>

namespace lumarelle::audio_device::pulse {
namespace {

using ActionKind = FollowMachine::ActionKind;
using State = FollowMachine::State;

size_t sample_size(SampleFormat format) {
  return format == SampleFormat::kI16 ? 2 : 4;
}

pa_usec_t usec(std::chrono::milliseconds ms) {
  return static_cast<pa_usec_t>(std::chrono::microseconds(ms).count());
}

}  // namespace

FollowingStream::FollowingStream(bool output, SampleFormat format, Callbacks callbacks)
    : output_(output), format_(format), callbacks_(std::move(callbacks)) {}

FollowingStream::~FollowingStream() {
  if (loop_ == nullptr) return;
  loop_->lock();
  post({EventKind::kRelease});
  if (in_rounds_) loop_->leave_rounds();
  take_in_flight();
  drop_connection();
  retirer_.reset();  // ends the connection and every stream and question on it
  lookup_retry_.reset();
  settle_.reset();
  reconnect_.reset();
  if (idle_hook_ != 0) loop_->remove_idle_hook(idle_hook_);
  loop_->unlock();
}

Result<void> FollowingStream::open(const DeviceInfo& device, const pa_sample_spec& spec,
                                   const pa_channel_map& map) {
  spec_ = spec;
  map_ = map;
  max_gather_bytes_ = pa_usec_to_bytes(usec(kMaxGather), &spec);
  loop_ = StreamLoop::shared();
  if (loop_ == nullptr) return Err(error_text(PA_ERR_INTERNAL));
  loop_->lock();
  pa_mainloop_api* api = loop_->api();
  retirer_.emplace(api);
  lookup_retry_.emplace(api, [this] { post({EventKind::kLookupRetryDue}); });
  settle_.emplace(api, [this] { post({EventKind::kSettleDue}); });
  reconnect_.emplace(api, [this] { post({EventKind::kReconnectDue}); });
  idle_hook_ = loop_->add_idle_hook([this] { drain(); });
  Result<void> result = connect_first(device);
  if (result) built_ = true;
  loop_->unlock();
  return result;
}

Result<void> FollowingStream::play() {
  loop_->lock();
  Result<void> result;
  if (!stream_ready()) {
    result = Err(error_text(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL));
  } else {
    cork_done_ = false;
    cork_ok_ = false;
    pa_operation* op = pa_stream_cork(stream_, 0, &FollowingStream::on_cork, this);
    if (op == nullptr) {
      result = Err(error_text(pa_context_errno(context_)));
    } else {
      while (!cork_done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        loop_->wait();
      pa_operation_unref(op);
      if (!cork_ok_) {
        result = Err(error_text(pa_context_errno(context_)));
      } else {
        in_rounds_ = true;
        loop_->join_rounds();
        subscribe();
        post({EventKind::kPlay});
      }
    }
  }
  loop_->unlock();
  return result;
}

// The first connection and the corked stream, waited for on the caller's thread.
Result<void> FollowingStream::connect_first(const DeviceInfo& device) {
  if (!connect_context()) {
    return Err(error_text(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL));
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return Err(error_text(pa_context_errno(context_)));
    loop_->wait();
  }
  if (!connect_stream(device, /*corked=*/true)) return Err(error_text(pa_context_errno(context_)));
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return Err(error_text(pa_context_errno(context_)));
    loop_->wait();
  }
}

// A new connection to the server; its state callback tells how it goes. False when it failed
// at once.
bool FollowingStream::connect_context() {
  context_ = pa_context_new(loop_->api(), kClientName);
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &FollowingStream::on_context_state, this);
  return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

// Subscribes to the server's changes of its defaults and of devices of the stream's kind.
void FollowingStream::subscribe() {
  pa_context_set_subscribe_callback(context_, &FollowingStream::on_server_event, this);
  auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER |
      (output_ ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE));
  if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

// Starts a recording of `device`'s source with the stream's sample spec; false when the
// server refused at once. The stream never lets the server move it.
bool FollowingStream::connect_stream(const DeviceInfo& device, bool corked) {
  stream_ = pa_stream_new(context_, "capture", &spec_, &map_);
  if (stream_ == nullptr) return false;
  source_ = device.record_source;
  description_ = device.description;
  pa_stream_set_state_callback(stream_, &FollowingStream::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &FollowingStream::on_read, this);
  pa_stream_set_moved_callback(stream_, &FollowingStream::on_moved, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server default" ...
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(usec(kFragment), &spec_));  // ... but this
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (corked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
    last_error_ = error_text(pa_context_errno(context_));
    drop_stream();
    return false;
  }
  return true;
}

bool FollowingStream::stream_ready() const {
  return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// The source the stream records now: the server may have moved it (a session manager can,
// whatever the stream asked for).
std::string FollowingStream::current_source() const {
  const char* name = stream_ready() ? pa_stream_get_device_name(stream_) : nullptr;
  return name != nullptr ? name : source_;
}

void FollowingStream::post(Event event) {
  events_.push_back(event);
  if (posting_) return;
  posting_ = true;
  while (!events_.empty()) {
    const Event next = events_.front();
    events_.pop_front();
    for (const FollowMachine::Action& action : machine_.handle(next))
      carry_out(action);
  }
  posting_ = false;
}

void FollowingStream::carry_out(const FollowMachine::Action& action) {
  switch (action.kind) {
    case ActionKind::kAsk:
      ask();
      break;
    case ActionKind::kTakeInFlight:
      start_taking_in_flight();
      break;
    case ActionKind::kDropStream:
      drop_stream();
      break;
    case ActionKind::kConnectStream:
      if (!connect_stream(target_, /*corked=*/false)) post({EventKind::kStreamFailed});
      break;
    case ActionKind::kAnnounceRestart:
      first_block_at_.reset();
      flowing_ = false;
      if (callbacks_.on_restart) callbacks_.on_restart(Restart{description_});
      break;
    case ActionKind::kReportLoss:
      report_loss();
      break;
    case ActionKind::kReportResume:
      if (callbacks_.on_resume) callbacks_.on_resume(description_);
      break;
    case ActionKind::kDropConnection:
      drop_connection();
      break;
    case ActionKind::kConnect:
      if (!connect_context()) post({EventKind::kConnectionLost});
      break;
    case ActionKind::kArmLookupRetry:
      lookup_retry_->arm(action.delay);
      break;
    case ActionKind::kArmSettle:
      settle_->arm(action.delay);
      break;
    case ActionKind::kArmReconnect:
      reconnect_->arm(action.delay);
      break;
    case ActionKind::kCancelTimers:
      lookup_retry_->cancel();
      settle_->cancel();
      reconnect_->cancel();
      break;
  }
}

// A fresh question for the default device; the one out before, if any, is stale.
void FollowingStream::ask() {
  if (lookup_) retirer_->retire(std::move(lookup_));
  lookup_ = std::make_unique<DefaultLookup>(loop_->api(), output_,
                                            [this](const DeviceInfo& info) { answered(info); });
  DefaultLookup* lookup = lookup_.get();
  lookup->start();  // a connection refused at once answers (and retires it) before this returns
}

void FollowingStream::answered(const DeviceInfo& info) {
  // This runs inside the question's callbacks: the retirer ends it later.
  if (lookup_) retirer_->retire(std::move(lookup_));
  FollowMachine::Answer answer;
  answer.found = info.found;
  answer.named = !info.name.empty();
  answer.current = info.found && stream_ != nullptr && info.record_source == current_source();
  if (info.found) target_ = info;
  post({EventKind::kAnswer, answer});
}

// Everything the server sent before its answer to a request arrives before that answer: asks
// for one, and once it comes takes the audio in (kInFlightTakenIn).
void FollowingStream::start_taking_in_flight() {
  pa_operation* op =
      stream_ready() ? pa_stream_update_timing_info(stream_, &FollowingStream::on_in_flight, this)
                     : nullptr;
  if (op == nullptr) {
    post({EventKind::kInFlightTakenIn});
    return;
  }
  pa_operation_unref(op);
}

void FollowingStream::on_in_flight(pa_stream* stream, int, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  if (stream != self->stream_) return;  // a stream let go since
  self->drain();
  self->post({EventKind::kInFlightTakenIn});
}

// The release's: waits for the server's answer (at most kReleaseDeadline) on the releasing
// thread, then takes the audio in.
void FollowingStream::take_in_flight() {
  if (!built_ || !stream_ready()) return;
  sync_done_ = false;
  pa_operation* op = pa_stream_update_timing_info(stream_, &FollowingStream::on_sync, this);
  if (op == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kReleaseDeadline;
  while (!sync_done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!loop_->wait_until(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  pa_operation_cancel(op);
  pa_operation_unref(op);
  drain();
}

// Takes everything the stream holds and hands it to the data callback as one block.
void FollowingStream::drain() {
  if (!built_ || !stream_ready()) return;
  size_t gathered = 0;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    if (data != nullptr) {  // nullptr: a hole, nothing to deliver
      gathered_.resize((gathered + bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      std::memcpy(reinterpret_cast<char*>(gathered_.data()) + gathered, data, bytes);
      gathered += bytes;
    }
    pa_stream_drop(stream_);
  }
  const size_t samples = gathered / sample_size(format_);
  if (samples == 0) return;
  callbacks_.on_data(gathered_.data(), samples);
  note_delivery();
}

// Audio that keeps coming for kSteady after a restart (or the start) flows.
void FollowingStream::note_delivery() {
  if (flowing_ || machine_.state() != State::kRecording) return;
  const auto now = std::chrono::steady_clock::now();
  if (!first_block_at_) {
    first_block_at_ = now;
  } else if (now - *first_block_at_ >= kSteady) {
    flowing_ = true;
    post({EventKind::kAudioFlowing});
  }
}

void FollowingStream::report_loss() {
  if (!built_ || !callbacks_.on_error) return;
  callbacks_.on_error(last_error_.empty() ? error_text(PA_ERR_NOENTITY) : last_error_);
}

void FollowingStream::drop_stream() {
  if (stream_ == nullptr) return;
  retirer_->retire(std::exchange(stream_, nullptr));
  source_.clear();
}

void FollowingStream::drop_connection() {
  drop_stream();
  if (lookup_) retirer_->retire(std::move(lookup_));
  if (context_ != nullptr) retirer_->retire(std::exchange(context_, nullptr));
}

void FollowingStream::on_context_state(pa_context* context, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY && self->machine_.state() == State::kConnecting) {
    self->subscribe();
    self->post({EventKind::kConnectionReady});
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    self->last_error_ = error_text(pa_context_errno(context));
    self->post({EventKind::kConnectionLost});
  }
  self->loop_->signal();
}

void FollowingStream::on_stream_state(pa_stream* stream, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    self->post({EventKind::kStreamReady});
  } else if (!PA_STREAM_IS_GOOD(state)) {
    self->last_error_ = error_text(pa_context_errno(self->context_));
    self->post({EventKind::kStreamFailed});
  }
  self->loop_->signal();
}

// The server moved the stream to another source: follow the default again.
void FollowingStream::on_moved(pa_stream*, void* self_ptr) {
  static_cast<FollowingStream*>(self_ptr)->post({EventKind::kDefaultChanged});
}

void FollowingStream::on_server_event(pa_context*, pa_subscription_event_type_t event, uint32_t,
                                      void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A device that comes or goes may be or make the default; a changed default is a change of
  // the server. Other changes of a device (volume, state) do not matter here.
  if (type != PA_SUBSCRIPTION_EVENT_CHANGE) {
    self->post({EventKind::kDeviceCameOrWent});
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    self->post({EventKind::kDefaultChanged});
  }
}

void FollowingStream::on_cork(pa_stream*, int success, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  self->cork_ok_ = success != 0;
  self->cork_done_ = true;
  self->loop_->signal();
}

void FollowingStream::on_sync(pa_stream*, int, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  self->sync_done_ = true;
  self->loop_->signal();
}

// New audio has arrived. While the loop gathers in rounds it waits for the end of the round
// (the idle hook) unless much has gathered.
void FollowingStream::on_read(pa_stream*, size_t readable, void* self_ptr) {
  auto* self = static_cast<FollowingStream*>(self_ptr);
  if (!self->loop_->throttled() || readable >= self->max_gather_bytes_) self->drain();
}

}  // namespace lumarelle::audio_device::pulse
