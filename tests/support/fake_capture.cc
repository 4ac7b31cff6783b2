/*
 * Simulates a capture device for tests. factory() returns a shared function that the code under
 * test calls to open capture: it runs the configured hooks and either fails with the configured
 * error or starts a Stream whose thread pushes a fixed sample sequence into source 0 of the mixer
 * at 16 samples per millisecond. The status callback is kept so report() can send text later.
 * Destroying the Stream stops its thread and publishes the sample count and a released flag on its
 * owner. RecordingSink stores status and error events under a mutex and wakes waiters.
 */
#include "support/fake_capture.h"

#include <thread>
#include <utility>

#include "mixer/mixer.h"

namespace lumarelle::testing {

// Holds each value for 16 samples and steps by 1 through -16000..15999: n 0..15 give -16000, n 16
// gives -15999, and n 512000 wraps back to -16000.
int16_t fake_sample(uint64_t n) {
  return static_cast<int16_t>((n / 16) % 32000) - 16000;
}

// The fake device: a thread appending the sequence to source 0 in real time until released.
class FakeCapture::Stream : public audio_device::Stream {
 public:
  Stream(FakeCapture* owner, SharedMixer mixer) : owner_(owner), mixer_(std::move(mixer)) {
    thread_ = std::thread([this] { run(); });
  }
  // sent_ is read only after the join, so it needs no atomic. delivered_ is stored before
  // released_, so a test that sees released also sees the final count.
  ~Stream() override {
    stop_.store(true);
    thread_.join();
    owner_->delivered_.store(sent_);
    owner_->released_.store(true);
    if (owner_->options_.on_release) owner_->options_.on_release();
  }
  Result<void> play() override { return {}; }

 private:
  void run() {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<float> block;
    while (!stop_.load()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      // The number of samples owed since start, e.g. 250 ms = 250,000,000 ns gives 4000. A late
      // wake pushes all overdue samples in one block.
      const uint64_t due = static_cast<uint64_t>(ns) * 16 / 1000000;
      block.clear();
      for (uint64_t n = sent_; n < due; ++n)
        block.push_back(fake_sample(n) / 32767.0f);
      if (!block.empty()) {
        // When the mixer is poisoned the block is dropped, yet sent_ still advances, so those
        // samples are skipped rather than sent later.
        if (auto m = mixer_->lock_unless_poisoned()) (*m)->push(0, block);
        sent_ = due;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  FakeCapture* owner_;
  SharedMixer mixer_;
  std::atomic<bool> stop_{false};
  uint64_t sent_ = 0;  // written by the device thread; read after the join
  std::thread thread_;
};

FakeCapture::FakeCapture(FakeCaptureOptions options) : options_(std::move(options)) {}
FakeCapture::~FakeCapture() = default;

// The lambda captures this, so the FakeCapture must outlive the factory and every stream it opens.
// A configured failure returns before opened_ or released_ change.
CaptureFactory FakeCapture::factory() {
  using Answer = Result<std::pair<CaptureHandle, std::vector<std::string>>>;
  return std::make_shared<std::function<Answer(SharedMixer, StatusCallback)>>(
      [this](SharedMixer mixer, StatusCallback on_status) -> Answer {
        if (options_.on_open) options_.on_open();
        if (options_.fail) return Err(*options_.fail);
        released_.store(false);
        ++opened_;
        auto stream = std::make_unique<Stream>(this, std::move(mixer));
        {
          std::lock_guard lock(mu_);
          status_ = on_status;
        }
        if (options_.warning) (*on_status)(*options_.warning);
        return std::pair{CaptureHandle(std::move(stream), nullptr, options_.source_list),
                         options_.sources};
      });
}

// The callback is copied under the lock and called outside it, so a callback that reports again
// cannot deadlock on mu_. Before any open, or with an empty callback, the text is dropped.
void FakeCapture::report(std::string text) {
  StatusCallback status;
  {
    std::lock_guard lock(mu_);
    status = status_;
  }
  if (status && *status) (*status)(std::move(text));
}

void RecordingSink::status(const Status& status) {
  {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({SinkEvent::Kind::Status, status, {}, std::chrono::steady_clock::now()});
  }
  // Notifying after the lock is released lets woken waiters take mu_ at once.
  cv_.notify_all();
}

void RecordingSink::error(const std::string& message) {
  {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({SinkEvent::Kind::Error, {}, message, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
}

std::vector<SinkEvent> RecordingSink::events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::errors() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.kind == SinkEvent::Kind::Error) out.push_back(e.message);
  }
  return out;
}

size_t RecordingSink::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_.size();
}

bool RecordingSink::wait_for(const std::function<bool(const std::vector<SinkEvent>&)>& done,
                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate runs under the lock on the current events before any wait, so a condition
  // already met answers true at once; the result is false when the limit passes unmet.
  return cv_.wait_for(l, limit, [&] { return done(events_); });
}

void RecordingSink::clear() {
  // Clearing wakes no waiter.
  std::lock_guard<std::mutex> l(mu_);
  events_.clear();
}

}  // namespace lumarelle::testing
