// The audio device layer on PulseAudio (and PipeWire's PulseAudio service).
//
// Devices: the default output device is the server's default sink, and an input stream on it
// records the sink's monitor source (what the sink plays); the default input device is the
// server's default source, unless that is a monitor (the server's fallback when it has no
// capture device). A placeholder sink (the "auto_null" sink a server offers when it has no
// output device) counts as no output device. A device's default configuration is its native
// sample spec.
//
// Probing (default devices, their configurations) runs a private pa_mainloop on the calling
// thread with a deadline. The process's streams share one StreamLoop (each with a context of
// its own), whose one thread runs their callbacks with the loop lock held; the calling thread
// takes that lock to build, start and release a stream.
//
// Following: a playing stream subscribes to the server's changes of its default device. When
// another device becomes the default, or its device goes away and another is left, it
// reconnects to the new default's source with the same sample spec (the server converts), and
// reports the restart before the first block from there. It reconnects rather than letting
// the server move it: a server that rescues a stream whose source vanished moves it to the
// default source, which would put the microphone into system audio. A lost stream with no
// device left waits for the server's next change. Nothing polls.
//
// Wake-ups: the server sends every block its device renders as a message of its own, every
// few milliseconds behind a low-latency player, whatever fragment size a recording asks for.
// A loop that polls whenever a message waits wakes hundreds of times a second; a playing
// stream's loop instead handles everything that has arrived, hands the audio gathered from
// all those messages to the data callback as one block, and then lets the next messages
// gather in the socket for kRound before it looks again (one wake-up for every stream) (the server keeps the audio in its
// shared memory meanwhile). So a block reaches the data callback at most kFragmentUsec +
// kRound after it was captured, far inside the mix lag of 300 ms, at no more than one wake-up
// per kRound.
// Releasing a stream first takes in what the server has already sent, so the end of a
// recording is not lost.
#include <pulse/pulseaudio.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_device/audio_device.h"

namespace lumarelle::audio_device {
namespace {

constexpr const char* kClientName = "Lumarelle";
// How long a probe of the server may take before it counts as failed.
constexpr auto kProbeDeadline = std::chrono::seconds(5);
// The latency asked of the source: how long it may hold audio before it posts it.
constexpr pa_usec_t kFragmentUsec = 10 * 1000;
// How long a playing stream's loop lets messages gather before it handles them.
constexpr auto kRound = std::chrono::milliseconds(20);
// Audio gathered beyond this much is handed on at once rather than at the end of the round.
constexpr pa_usec_t kMaxGatherUsec = 250 * 1000;
// When the server's default names no device it has, how often and how soon a following
// stream asks again; and when it looks again after a device came or went, as a session
// manager may choose a new default up to a second or so later (see PulseStream::resolved).
constexpr int kLookupRetries = 8;
constexpr pa_usec_t kLookupRetry = 250 * 1000;
constexpr pa_usec_t kSettle[] = {500 * 1000, 1500 * 1000};
// How long a release waits for the server to answer before it gives up what is in flight.
constexpr auto kReleaseDeadline = std::chrono::seconds(1);

std::string error_text(int error) {
  return pa_strerror(error);
}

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

// The sink a server offers in place of an output device when it has none.
constexpr std::string_view kPlaceholderSink = "auto_null";

// The server delivers any of its formats converted to the one a stream asks for; these are
// the formats a stream can be built for (in the machine's byte order).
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

size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI16:
      return 2;
    default:
      return 4;
  }
}

// One synchronous connection to the server, driven on the calling thread.
class Probe {
 public:
  Probe()
      : deadline_(std::chrono::steady_clock::now() + kProbeDeadline),
        loop_(pa_mainloop_new()),
        context_(pa_context_new(pa_mainloop_get_api(loop_), kClientName)) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }

  Result<void> connect() {
    if (context_ == nullptr) return Err(error_text(PA_ERR_INTERNAL));
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(error_text(pa_context_errno(context_)));
    }
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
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
    if (pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_;
  pa_context* context_;
};

// What a probe learns of a sink or a source.
struct DeviceInfo {
  std::string name;
  std::string description;    // what a person knows the device by
  std::string record_source;  // the source a recording of this device reads
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool found = false;
};

// A sink as an output device: recorded through its monitor, unless it is a placeholder.
DeviceInfo describe(const pa_sink_info& sink) {
  DeviceInfo info;
  info.name = sink.name;
  info.description = sink.description != nullptr ? sink.description : sink.name;
  info.record_source = sink.monitor_source_name != nullptr ? sink.monitor_source_name : "";
  info.spec = sink.sample_spec;
  info.map = sink.channel_map;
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
  info.found = source.monitor_of_sink == PA_INVALID_INDEX;
  return info;
}

// The server's default sink (output) or source (input) name, or empty.
std::string default_name(const pa_server_info* server, bool output) {
  if (server == nullptr) return {};
  const char* value = output ? server->default_sink_name : server->default_source_name;
  return value != nullptr ? value : "";
}

// A pa_mainloop on a thread of its own, with the lock discipline of pa_threaded_mainloop:
// callbacks run on that thread with the lock held; other threads take the lock to call into
// libpulse and wait() on it for a callback's signal(). Every stream of the process shares the
// one loop (one context each), so one wake-up per round serves all of them. While any stream
// takes part in rounds, a poll that finds nothing ready runs the idle hooks, then waits kRound
// before it blocks (see the top of this file).
class StreamLoop {
 public:
  StreamLoop() : loop_(pa_mainloop_new()) {
    if (loop_ != nullptr) pa_mainloop_set_poll_func(loop_, &StreamLoop::poll, this);
  }
  StreamLoop(const StreamLoop&) = delete;
  StreamLoop& operator=(const StreamLoop&) = delete;
  ~StreamLoop() {
    stop();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // The loop the process's streams share, started with its first stream and ended with its
  // last; nullptr when it cannot be made.
  static std::shared_ptr<StreamLoop> shared() {
    static std::mutex registry_mu;
    static std::weak_ptr<StreamLoop> registry;  // guarded by registry_mu
    std::lock_guard lock(registry_mu);
    if (std::shared_ptr<StreamLoop> loop = registry.lock()) return loop;
    auto loop = std::make_shared<StreamLoop>();
    if (!loop->valid() || !loop->start()) return nullptr;
    registry = loop;
    return loop;
  }

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }

  // With the lock held: adds a hook that runs, lock held, at the end of every round; answers
  // the key that removes it.
  uint64_t add_idle_hook(std::function<void()> hook) {
    idle_hooks_.emplace_back(++last_hook_, std::move(hook));
    return last_hook_;
  }
  void remove_idle_hook(uint64_t key) {
    std::erase_if(idle_hooks_, [key](const auto& hook) { return hook.first == key; });
  }

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // With the lock held: waits for a signal(), releasing the lock meanwhile.
  void wait() {
    std::unique_lock lock(mu_, std::adopt_lock);
    signalled_.wait(lock);
    lock.release();
  }
  // The same with a deadline; false once it has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_, std::adopt_lock);
    bool woken = signalled_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void signal() { signalled_.notify_all(); }
  // With the lock held: whether the loop gathers messages in rounds, and a playing stream
  // joining or leaving the rounds (the loop gathers while any stream takes part).
  bool throttled() const { return rounds_ > 0; }
  void join_rounds() { ++rounds_; }
  void leave_rounds() {
    if (--rounds_ == 0) gather_.notify_all();
  }

 private:
  bool valid() const { return loop_ != nullptr; }

  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Ends the thread; called without the lock.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    gather_.notify_all();
    pa_mainloop_wakeup(loop_);
    thread_.join();
  }

  void run() {
    pthread_setname_np(pthread_self(), "lumarelle-audio");
    std::lock_guard lock(mu_);
    while (!quit_) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
  }

  // The loop's poll, entered and left with the lock held; it releases the lock while it waits.
  static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* self_ptr) {
    auto* self = static_cast<StreamLoop*>(self_ptr);
    self->mu_.unlock();
    int ready = ::poll(fds, count, 0);
    if (ready == 0 && timeout_ms != 0) {
      auto now = std::chrono::steady_clock::now();
      auto deadline = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                     : now + std::chrono::milliseconds(timeout_ms);
      {
        std::unique_lock lock(self->mu_);
        if (self->rounds_ > 0 && !self->quit_) {
          for (const auto& hook : self->idle_hooks_) hook.second();
          self->gather_.wait_until(lock, std::min(deadline, now + kRound),
                                   [self] { return self->rounds_ == 0 || self->quit_; });
        }
      }
      int left = -1;
      if (timeout_ms >= 0) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = static_cast<int>(std::max<int64_t>(0, rest.count()));
      }
      ready = ::poll(fds, count, left);
    }
    self->mu_.lock();
    return ready;
  }

  pa_mainloop* loop_;
  std::thread thread_;
  // The loop lock: guards the loop, the contexts and streams on it, and the fields below.
  std::mutex mu_;
  std::condition_variable signalled_;  // signal() to wait()
  std::condition_variable gather_;     // ends a gathering wait early
  std::vector<std::pair<uint64_t, std::function<void()>>> idle_hooks_;
  uint64_t last_hook_ = 0;
  int rounds_ = 0;  // playing streams that take part in rounds
  bool quit_ = false;
};

class PulseStream final : public Stream {
 public:
  PulseStream(bool output, SampleFormat format, RawDataCallback on_data, ErrorCallback on_error,
              RestartCallback on_restart)
      : output_(output),
        format_(format),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        on_restart_(std::move(on_restart)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    if (loop_ == nullptr) return;
    loop_->lock();
    following_ = false;
    if (in_rounds_) loop_->leave_rounds();
    take_in_flight();
    release_stream();
    if (context_ != nullptr) {
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (retry_timer_ != nullptr) loop_->api()->time_free(retry_timer_);
    end_question();
    if (idle_hook_ != 0) loop_->remove_idle_hook(idle_hook_);
    loop_->unlock();
  }

  // Connects and sets up a corked recording of `device`. Runs on the caller's thread.
  Result<void> open(const DeviceInfo& device, const pa_sample_spec& spec,
                    const pa_channel_map& map) {
    spec_ = spec;
    map_ = map;
    max_gather_bytes_ = pa_usec_to_bytes(kMaxGatherUsec, &spec);
    loop_ = StreamLoop::shared();
    if (loop_ == nullptr) return Err(error_text(PA_ERR_INTERNAL));
    loop_->lock();
    Result<void> result = connect_locked(device);
    if (result) built_ = true;
    loop_->unlock();
    return result;
  }

  Result<void> play() override {
    loop_->lock();
    Result<void> result;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      result = Err(error_text(pa_context_errno(context_)));
    } else {
      cork_done_ = false;
      cork_ok_ = false;
      pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_cork, this);
      if (op == nullptr) {
        result = Err(error_text(pa_context_errno(context_)));
      } else {
        while (!cork_done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
          loop_->wait();
        }
        pa_operation_unref(op);
        if (!cork_ok_) result = Err(error_text(pa_context_errno(context_)));
        if (cork_ok_) {
          in_rounds_ = true;
          loop_->join_rounds();
          follow();
        }
      }
    }
    loop_->unlock();
    return result;
  }

 private:
  Result<void> connect_locked(const DeviceInfo& device) {
    idle_hook_ = loop_->add_idle_hook([this] { drain(); });
    context_ = pa_context_new(loop_->api(), kClientName);
    if (context_ == nullptr) return Err(error_text(PA_ERR_INTERNAL));
    pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(error_text(pa_context_errno(context_)));
    }
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return Err(error_text(pa_context_errno(context_)));
      loop_->wait();
    }
    if (!connect_stream(device, /*corked=*/true)) {
      return Err(error_text(pa_context_errno(context_)));
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return Err(error_text(pa_context_errno(context_)));
      loop_->wait();
    }
  }

  // Starts a recording of `device`'s source with the stream's sample spec; false when the
  // server refused at once. Lock held. The stream never lets the server move it (see the top
  // of this file).
  bool connect_stream(const DeviceInfo& device, bool corked) {
    stream_ = pa_stream_new(context_, "capture", &spec_, &map_);
    if (stream_ == nullptr) return false;
    source_ = device.record_source;
    description_ = device.description;
    pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server default" ...
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));  // ... but this
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (corked ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      release_stream();
      return false;
    }
    return true;
  }

  // Lets go of the current stream, if any, without delivering what it still holds. Lock held.
  void release_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    source_.clear();
  }

  // The source the stream records now: the server may have moved it (a session manager can,
  // whatever the stream asked for).
  std::string current_source() const {
    const char* name = pa_stream_get_state(stream_) == PA_STREAM_READY
                           ? pa_stream_get_device_name(stream_)
                           : nullptr;
    return name != nullptr ? name : source_;
  }

  bool stream_alive() const {
    return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }

  // Subscribes to the server's changes of devices; from now on the stream follows the default
  // device. Lock held.
  void follow() {
    following_ = true;
    pa_context_set_subscribe_callback(context_, &PulseStream::on_server_event, this);
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER |
        (output_ ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE));
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  // Asks the server which device is the default now; resolved() gets the answer. Requests
  // that come while one is answered are folded into one more. Lock held.
  void resolve() {
    if (!following_) return;
    if (resolving_) {
      resolve_again_ = true;
      return;
    }
    // A connection of its own for each question: PipeWire's service can keep an older
    // connection's idea of the default after its session manager chose another one.
    end_question();
    question_ = pa_context_new(loop_->api(), kClientName);
    if (question_ == nullptr) return;
    pa_context_set_state_callback(question_, &PulseStream::on_question_state, this);
    if (pa_context_connect(question_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      end_question();
      return;
    }
    resolving_ = true;
    resolve_found_ = DeviceInfo{};
  }

  // Lets go of the connection of the last question. Lock held, never inside its callbacks.
  void end_question() {
    if (question_ == nullptr) return;
    pa_context_set_state_callback(question_, nullptr, nullptr);
    pa_context_disconnect(question_);
    pa_context_unref(question_);
    question_ = nullptr;
  }

  static void on_question_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_get_server_info(context, &PulseStream::on_server_info, self);
      if (op != nullptr) {
        pa_operation_unref(op);
        return;
      }
    } else if (PA_CONTEXT_IS_GOOD(state)) {
      return;
    }
    pa_context_set_state_callback(context, nullptr, nullptr);
    self->resolved(DeviceInfo{});
  }

  void resolved(const DeviceInfo& device) {
    resolving_ = false;
    // The question's connection is let go by the next question or the release: this runs
    // inside its callbacks.
    if (resolve_again_) {
      // Asked from outside the question's callbacks, which must not end their connection.
      resolve_again_ = false;
      ask_again_in(1000);
      return;
    }
    if (!following_) return;
    const bool alive = stream_alive();
    if (!device.found) {
      // Nothing to move on to: a lost stream waits for the server's next change.
      if (!alive) release_stream();
      // A server may name as its default a device it has just removed, or none, and settle on
      // another one without telling (PipeWire's session manager does): when no device stood
      // behind the answer, ask again shortly, a few times.
      if (device.name.empty() && lookups_left_ > 0) {
        --lookups_left_;
        ask_again_in(kLookupRetry);
      }
      return;
    }
    lookups_left_ = kLookupRetries;
    if (alive && device.record_source == current_source()) return;
    if (alive) drain();
    release_stream();
    restart_pending_ = true;
    if (!connect_stream(device, /*corked=*/false)) report_failure();
  }

  // Runs resolve() once `delay` from now (a question already waiting moves there). Lock held.
  void ask_again_in(pa_usec_t delay) {
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), delay);
    if (retry_timer_ != nullptr) {
      loop_->api()->time_restart(retry_timer_, &when);
    } else {
      retry_timer_ = loop_->api()->time_new(loop_->api(), &when, &PulseStream::on_retry, this);
    }
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                       void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    api->time_free(event);
    self->retry_timer_ = nullptr;
    self->resolve();
    if (self->settle_checks_ > 1) {
      --self->settle_checks_;
      self->ask_again_in(kSettle[std::size(kSettle) - self->settle_checks_]);
    } else {
      self->settle_checks_ = 0;
    }
  }

  // Reports the loss of the connection or of the stream, once until it delivers again.
  void report_failure() {
    if (!built_ || failed_) return;
    failed_ = true;
    on_error_(error_text(pa_context_errno(context_)));
  }

  // Takes everything the stream holds and hands it to on_data_ as one block. Loop thread,
  // lock held.
  void drain() {
    if (stream_ == nullptr || !built_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    size_t gathered = 0;
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        report_failure();
        break;
      }
      if (bytes == 0) break;
      if (data != nullptr) {  // nullptr: a hole, nothing to deliver
        gathered_.resize((gathered + bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t));
        std::memcpy(reinterpret_cast<char*>(gathered_.data()) + gathered, data, bytes);
        gathered += bytes;
      }
      pa_stream_drop(stream_);
    }
    const size_t samples = gathered / sample_size(format_);
    if (samples > 0) on_data_(gathered_.data(), samples);
  }

  // Everything the server sent before its answer to a request arrives before that answer:
  // waits for one (at most kReleaseDeadline) and takes the audio in. Lock held.
  void take_in_flight() {
    if (stream_ == nullptr || !built_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    sync_done_ = false;
    pa_operation* op = pa_stream_update_timing_info(stream_, &PulseStream::on_sync, this);
    if (op == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + kReleaseDeadline;
    while (!sync_done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!loop_->wait_until(deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    pa_operation_cancel(op);
    pa_operation_unref(op);
    drain();
  }

  static void on_context_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      self->following_ = false;  // nothing more can be asked of a lost server
      self->report_failure();
    }
    self->loop_->signal();
  }

  static void on_stream_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && self->restart_pending_) {
      self->restart_pending_ = false;
      const bool after_loss = std::exchange(self->failed_, false);
      self->on_restart_(Restart{self->description_, after_loss});
    } else if (!PA_STREAM_IS_GOOD(state)) {
      self->report_failure();
      // Its device went away: another may be the default now.
      self->resolve();
    }
    self->loop_->signal();
  }

  // The server moved the stream to another source: follow the default again.
  static void on_moved(pa_stream*, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->resolve();
  }

  static void on_server_event(pa_context*, pa_subscription_event_type_t event, uint32_t,
                              void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A changed default is a change of the server; a device that comes or goes may be or make
    // one. Other changes of a device (volume, state) do not matter here.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE) {
      self->resolve();
    }
    // A session manager may choose a new default a moment after a device came or went,
    // without a change of the server that says so: look once more when things have settled.
    if (type != PA_SUBSCRIPTION_EVENT_CHANGE) {
      self->settle_checks_ = std::size(kSettle);
      self->ask_again_in(kSettle[0]);
    }
  }

  static void on_server_info(pa_context* context, const pa_server_info* server,
                             void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const std::string name = default_name(server, self->output_);
    pa_operation* op = nullptr;
    if (!name.empty()) {
      op = self->output_ ? pa_context_get_sink_info_by_name(context, name.c_str(),
                                                            &PulseStream::on_sink_info, self)
                         : pa_context_get_source_info_by_name(context, name.c_str(),
                                                              &PulseStream::on_source_info, self);
    }
    if (op == nullptr) {
      self->resolved(DeviceInfo{});
      return;
    }
    pa_operation_unref(op);
  }

  static void on_sink_info(pa_context*, const pa_sink_info* sink, int eol, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol == 0 && sink != nullptr) {
      self->resolve_found_ = describe(*sink);
    } else {
      self->resolved(self->resolve_found_);
    }
  }

  static void on_source_info(pa_context*, const pa_source_info* source, int eol,
                             void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol == 0 && source != nullptr) {
      self->resolve_found_ = describe(*source);
    } else {
      self->resolved(self->resolve_found_);
    }
  }

  static void on_cork(pa_stream*, int success, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->cork_ok_ = success != 0;
    self->cork_done_ = true;
    self->loop_->signal();
  }

  static void on_sync(pa_stream*, int, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->sync_done_ = true;
    self->loop_->signal();
  }

  // New audio has arrived. While throttled it waits for the end of the round (the idle hook)
  // unless much has gathered.
  static void on_read(pa_stream*, size_t readable, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (!self->loop_->throttled() || readable >= self->max_gather_bytes_) self->drain();
  }

  const bool output_;  // follows the default output (its monitor) or the default input
  const SampleFormat format_;
  const RawDataCallback on_data_;
  const ErrorCallback on_error_;
  const RestartCallback on_restart_;
  pa_sample_spec spec_{};  // kept across reconnections
  pa_channel_map map_{};

  std::shared_ptr<StreamLoop> loop_;
  // Touched under the mainloop lock only (callbacks hold it; the caller takes it).
  uint64_t idle_hook_ = 0;  // drains this stream at the end of every round
  bool in_rounds_ = false;  // playing: the loop gathers in rounds for it
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;  // the current stream, on source_
  std::string source_;
  std::string description_;  // of the device behind source_
  bool built_ = false;       // failures from now on go to on_error_
  bool failed_ = false;      // a failure was reported, and nothing delivered since
  bool following_ = false;   // playing: changes of the default device are followed
  bool resolving_ = false;   // a question for the default device is out
  bool resolve_again_ = false;
  pa_context* question_ = nullptr;  // the connection that asks for the default device
  DeviceInfo resolve_found_;     // the answer being gathered
  int lookups_left_ = kLookupRetries;     // asks again when the default had no device
  pa_time_event* retry_timer_ = nullptr;  // the next of those questions
  size_t settle_checks_ = 0;              // looks left after a device came or went
  bool restart_pending_ = false; // the stream connecting now replaces an earlier one
  bool cork_done_ = false;
  bool cork_ok_ = false;
  bool sync_done_ = false;
  size_t max_gather_bytes_ = 0;
  std::vector<uint64_t> gathered_;  // the audio of one round, aligned for any sample type
};

class PulseDevice final : public Device {
 public:
  PulseDevice(DeviceInfo info, bool output) : info_(std::move(info)), output_(output) {}

  std::string name() const override { return info_.name; }

  Result<SupportedStreamConfig> default_output_config() override {
    if (!output_) return Err(info_.name + " is not an output device");
    return config();
  }

  Result<SupportedStreamConfig> default_input_config() override {
    if (output_) return Err(info_.name + " is not an input device");
    return config();
  }

  Result<std::unique_ptr<Stream>> build_input_stream_raw(const StreamConfig& config,
                                                         SampleFormat format,
                                                         RawDataCallback on_data,
                                                         ErrorCallback on_error,
                                                         RestartCallback on_restart) override {
    std::optional<pa_sample_format_t> pulse_format = to_pulse(format);
    if (!pulse_format) {
      return Err("sample format " + std::string(sample_format_name(format)) +
                 " is not offered by the sound server");
    }
    pa_sample_spec spec{*pulse_format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return Err(error_text(PA_ERR_INVALID));
    }
    // The device's own channel positions when the counts agree, so the server need not remix;
    // otherwise standard positions (channels beyond them as auxiliary ones).
    pa_channel_map map = info_.map;
    if (map.channels != spec.channels || !pa_channel_map_valid(&map)) {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    auto stream = std::make_unique<PulseStream>(output_, format, std::move(on_data),
                                                std::move(on_error), std::move(on_restart));
    if (Result<void> opened = stream->open(info_, spec, map); !opened) {
      return Err(opened.error());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  Result<SupportedStreamConfig> config() const {
    std::optional<SampleFormat> format = from_pulse(info_.spec.format);
    if (!format) return Err(error_text(PA_ERR_NOTSUPPORTED));
    return SupportedStreamConfig{info_.spec.channels, info_.spec.rate, *format};
  }

  DeviceInfo info_;
  bool output_;
};

// The default sink (output) or source (input), or nothing found.
DeviceInfo probe_default(bool output) {
  DeviceInfo info;
  Probe probe;
  if (!probe.connect()) return info;

  std::pair<std::string, bool> server_query{{}, output};
  auto on_server = [](pa_context*, const pa_server_info* server, void* data) {
    auto* query = static_cast<std::pair<std::string, bool>*>(data);
    query->first = default_name(server, query->second);
  };
  if (!probe.wait(pa_context_get_server_info(probe.context(), on_server, &server_query))) {
    return info;
  }
  const std::string& name = server_query.first;
  if (name.empty()) return info;

  if (output) {
    auto on_sink = [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
      if (eol == 0 && sink != nullptr) *static_cast<DeviceInfo*>(data) = describe(*sink);
    };
    probe.wait(pa_context_get_sink_info_by_name(probe.context(), name.c_str(), on_sink, &info));
  } else {
    auto on_source = [](pa_context*, const pa_source_info* source, int eol, void* data) {
      if (eol == 0 && source != nullptr) *static_cast<DeviceInfo*>(data) = describe(*source);
    };
    probe.wait(pa_context_get_source_info_by_name(probe.context(), name.c_str(), on_source, &info));
  }
  return info;
}

class PulseHost final : public Host {
 public:
  std::unique_ptr<Device> default_output_device() override { return device(true); }
  std::unique_ptr<Device> default_input_device() override { return device(false); }

 private:
  static std::unique_ptr<Device> device(bool output) {
    DeviceInfo info = probe_default(output);
    if (!info.found) return nullptr;
    return std::make_unique<PulseDevice>(std::move(info), output);
  }
};

}  // namespace

std::shared_ptr<Host> default_host() {
  return std::make_shared<PulseHost>();
}

}  // namespace lumarelle::audio_device
