// Recording start, the capture thread and recording stop.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "common/scope_exit.h"
#include "engine/engine.h"
#include "mixer/chunker.h"
#include "mixer/mixer.h"
#include "platform/runtime/oneshot.h"

namespace lumarelle {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kRate = 16000;
constexpr std::chrono::milliseconds kCycle{250};
constexpr std::chrono::seconds kStatusEvery{2};
// A tail shorter than 100 ms is dropped.
constexpr size_t kMinTailSamples = 1600;

// The started sources, or the capture factory's error text.
using ReadyMessage = Result<std::shared_ptr<const SourceList>>;

}  // namespace

// What Engine::start moves into the capture thread.
struct Engine::PumpArgs {
  uint64_t generation = 0;
  std::string meeting_id;
  uint64_t start_offset_ms = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<uint64_t>> elapsed_ms;
  // Owned by the capture thread alone: when the thread ends without sending, the channel
  // closes, which Engine::start reads as "capture thread died".
  std::optional<runtime::OneShot<ReadyMessage>::Sender> ready;
};

Result<Status> Engine::start(StartParams params) {
  if (auto id = queue::safe_id(params.meeting_id); !id) return Err(id.error());
  if (!params.api_url.starts_with("http://") && !params.api_url.starts_with("https://")) {
    return Err("apiUrl must be an http(s) URL");
  }
  if (params.token) set_token(*params.token);

  const std::string& id = params.meeting_id;
  uint64_t generation = 0;
  {
    auto state = state_.lock();
    if (state->recording) return Err("already recording meeting " + state->recording->meeting_id);
    if (state->starting) return Err("already recording meeting " + *state->starting);
    generation = ++state->generation;
    state->offline = false;
    state->meeting_ended = false;
    state->last_error.reset();
    state->starting = id;
  }
  // Every way out of this function below ends the starting phase; the success path does it in
  // the same lock hold that stores the recording.
  ScopeExit end_starting([this] {
    if (auto state = state_.lock_unless_poisoned()) (*state)->starting.reset();
  });

  // From here until the capture thread's last save, the drain's exit check must not remove
  // the meeting directory (it would take "meta.json" or a late chunk with it).
  {
    auto activity = activity_.lock();
    ++activity->capturing[id];
  }
  // Until the capture thread takes the registration over.
  ScopeExit end_capture_here([this, &id] { end_capture(id); });

  if (auto written = queue_.set_meta(id, MeetingMeta{engine::api_base(params.api_url), false});
      !written) {
    return Err(written.error());
  }

  auto args = std::make_shared<PumpArgs>();
  args->generation = generation;
  args->meeting_id = id;
  args->start_offset_ms = params.start_offset_ms;
  args->stop_flag = std::make_shared<std::atomic<bool>>(false);
  args->elapsed_ms = std::make_shared<std::atomic<uint64_t>>(0);
  auto [ready_tx, ready_rx] = runtime::OneShot<ReadyMessage>::channel();
  args->ready.emplace(std::move(ready_tx));
  auto [done_tx, done_rx] = runtime::Done::channel();
  std::shared_ptr<std::atomic<bool>> stop_flag = args->stop_flag;
  std::shared_ptr<std::atomic<uint64_t>> elapsed_ms = args->elapsed_ms;

  try {
    std::thread thread([self = shared_from_this(), args = std::move(args),
                        done_tx = std::move(done_tx)]() mutable {
      // Linux keeps at most 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "lumarelle-captu");
      try {
        pump(std::move(self), args);
        done_tx.send(std::monostate{});
      } catch (const std::exception& e) {
        // A poisoned lock (or a failing capture back end) ends this thread; the ready channel
        // and the done signal are dropped unsent, which their receivers read as its end.
        std::fprintf(stderr, "capture thread ended: %s\n", e.what());
      }
      args.reset();
    });
    thread.detach();
    end_capture_here.dismiss();
  } catch (const std::system_error& e) {
    return Err(e.code().message());
  }

  std::optional<ReadyMessage> message = ready_rx.recv_blocking();
  if (!message) return Err("capture thread died");
  if (!*message) return Err(message->error());

  std::optional<Recording> replaced;
  {
    auto state = state_.lock();
    if (state->recording) replaced = std::move(state->recording);
    state->recording =
        Recording{std::move(done_rx), id, std::move(**message), stop_flag, elapsed_ms, generation};
    state->starting.reset();
    end_starting.dismiss();
  }
  // Never reached while starts are exclusive; should a recording be found anyway, its capture
  // thread is stopped rather than left running with nothing that can stop it.
  if (replaced) replaced->stop_flag->store(true);

  ensure_drain(id);
  Status status = this->status();
  sink_->status(status);
  return status;
}

void Engine::pump(std::shared_ptr<Engine> self, std::shared_ptr<PumpArgs> args) {
  const std::string& id = args->meeting_id;
  // The capture registration of Engine::start is ended here, whichever way the thread ends.
  ScopeExit end_capture_here([engine = self.get(), &id] { engine->end_capture(id); });

  SharedMixer mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  std::weak_ptr<Engine> weak = self;
  // Warnings of the start come on this thread and are reported before the start's status.
  // Later ones come from the audio device layer's thread, which every source waits on: they are
  // reported on the run time instead (the status counts the queue on disk), in order, through
  // one strand.
  const std::thread::id capture_thread = std::this_thread::get_id();
  auto reports = self->rt_->executor();
  StatusCallback on_status = std::make_shared<std::function<void(std::string)>>(
      [weak, capture_thread, reports](std::string message) {
        if (std::this_thread::get_id() == capture_thread) {
          if (auto engine = weak.lock()) engine->report(std::move(message));
          return;
        }
        asio::post(reports, [weak, message = std::move(message)]() mutable {
          if (auto engine = weak.lock()) engine->report(std::move(message));
        });
      });

  // The recording's clock starts as the sources are opened: the capture path places each
  // source's first audio at its real time on this same clock.
  const Clock::time_point t0 = Clock::now();
  auto started = (*self->capture_factory_)(mixer, std::move(on_status));
  if (!started) {
    args->ready->send(Err(started.error()));
    return;
  }
  std::optional<CaptureHandle> handle(std::move(started->first));
  std::shared_ptr<const SourceList> sources = handle->sources();
  if (!sources) {
    // A capture path that does not track its sources: every started one delivers.
    auto all = std::make_shared<SourceList>(started->second);
    for (const std::string& name : started->second)
      all->set_delivering(name, true);
    sources = std::move(all);
  }
  args->ready->send(std::move(sources));
  Chunker chunker(self->config_.chunk_ms * kRate / 1000, args->start_offset_ms);
  Clock::time_point last_status = t0;

  while (!args->stop_flag->load()) {
    std::this_thread::sleep_for(kCycle);
    const Clock::time_point now = Clock::now();
    const uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
    const uint64_t behind = ms > self->config_.lag_ms ? ms - self->config_.lag_ms : 0;
    const uint64_t target = behind * kRate / 1000;
    std::vector<float> mix;
    std::string labels;
    {
      auto m = mixer->lock();
      mix = m->pull_until(target);
      labels = std::move(m->labels);
      m->labels.clear();
    }
    chunker.labels += labels;
    self->hand_off(id, chunker.push(mix));
    args->elapsed_ms->store((chunker.buffered() + chunker.total()) * 1000 / kRate);
    if (Clock::now() - last_status >= kStatusEvery) {
      last_status = Clock::now();
      self->publish_status();
    }
  }

  // Stop sequence. Release the devices first so nothing more is appended to the mix.
  handle.reset();
  std::vector<float> mix;
  std::string labels;
  {
    auto m = mixer->lock();
    mix = m->drain();
    labels = std::move(m->labels);
    m->labels.clear();
  }
  chunker.labels += labels;
  std::vector<Chunk> chunks = chunker.push(mix);
  if (chunker.buffered() >= kMinTailSamples) chunks.push_back(chunker.take());
  self->hand_off(id, std::move(chunks));
  {
    auto state = self->state_.lock();
    if (state->recording && state->recording->generation == args->generation) {
      state->recording.reset();
    }
  }
  self->publish_status();
}

void Engine::hand_off(const std::string& meeting_id, std::vector<Chunk> chunks) {
  for (Chunk& chunk : chunks) {
    if (auto saved = queue_.save(meeting_id, chunk.offset_ms, chunk.samples, chunk.labels);
        !saved) {
      report("could not save audio chunk: " + saved.error());
    }
    ensure_drain(meeting_id);
    std::shared_ptr<runtime::WakeOne> wake;
    {
      auto activity = activity_.lock();
      if (auto it = activity->drains.find(meeting_id); it != activity->drains.end())
        wake = it->second.wake;
    }
    if (wake) wake->notify_one();
  }
}

// Ends one capture registration of the meeting and wakes its drain, whose next exit check may
// now remove the meeting directory. Runs from destructors, so it never throws.
void Engine::end_capture(const std::string& meeting_id) {
  std::shared_ptr<runtime::WakeOne> wake;
  {
    auto activity = activity_.lock_unless_poisoned();
    if (!activity) return;
    auto it = (*activity)->capturing.find(meeting_id);
    if (it != (*activity)->capturing.end() && --it->second <= 0) (*activity)->capturing.erase(it);
    if (auto d = (*activity)->drains.find(meeting_id); d != (*activity)->drains.end())
      wake = d->second.wake;
  }
  if (wake) wake->notify_one();
}

asio::awaitable<Status> Engine::stop() {
  auto self = shared_from_this();
  std::optional<Recording> recording;
  {
    auto state = state_.lock();
    recording = std::move(state->recording);
    state->recording.reset();
  }
  if (recording) {
    recording->stop_flag->store(true);
    if (recording->done_rx) co_await recording->done_rx->recv();
    publish_status();
    co_await wait_for_pass(recording->meeting_id);
    recording.reset();
  }
  Status status = this->status();
  sink_->status(status);
  co_return status;
}

}  // namespace lumarelle
