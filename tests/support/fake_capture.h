// A deterministic stand-in for the capture back end, and an EventSink that records what the
// engine publishes. Shared by the engine tests and the reliability driver.
//
// FakeCapture's factory opens one fake "device" per call: a thread that appends a known
// 16000 Hz mono sequence (fake_sample(0), fake_sample(1), ...) to source 0 of the recording's
// Mixer in real time. Each value is k / 32767 for an integer k, so it comes back exactly after
// the 16-bit cut; laid end to end by offset, the recorded chunks equal the sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "engine/event_sink.h"

namespace lumarelle::testing {

// The 16-bit value of sample n: a ramp that moves by one every millisecond and repeats only
// after 32 seconds, so a shifted or lost stretch shows.
int16_t fake_sample(uint64_t n);

struct FakeCaptureOptions {
  // Started source names answered by the factory.
  std::vector<std::string> sources = {"system", "microphone"};
  // When set, the factory fails with this text and opens nothing.
  std::optional<std::string> fail;
  // When set, the factory calls the status callback with this text before answering.
  std::optional<std::string> warning;
  // Runs on the capture thread inside the factory call, before it answers (a test can hold a
  // start here).
  std::function<void()> on_open;
  // Runs on the capture thread when the recording releases its capture handle, after the
  // fake device has stopped delivering (a test can hold the stop sequence here).
  std::function<void()> on_release;
  // When set, the handle shares this list of the sources that deliver now, as the real capture
  // back end does; a test marks sources lost and back through it and report().
  std::shared_ptr<SourceList> source_list;
};

class FakeCapture {
 public:
  explicit FakeCapture(FakeCaptureOptions options = {});
  ~FakeCapture();
  FakeCapture(const FakeCapture&) = delete;
  FakeCapture& operator=(const FakeCapture&) = delete;

  // The factory to hand to the engine. It may outlive this object only if no recording uses
  // it any more.
  CaptureFactory factory();

  // How many devices the factory has opened, and the samples the last one delivered before it
  // was released (valid once released).
  int opened() const { return opened_.load(); }
  uint64_t delivered() const { return delivered_.load(); }
  bool released() const { return released_.load(); }

  FakeCaptureOptions& options() { return options_; }

  // Calls the last opened recording's status callback, as a device stream does.
  void report(std::string text);

 private:
  class Stream;
  FakeCaptureOptions options_;
  std::atomic<int> opened_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<bool> released_{false};
  std::mutex mu_;
  StatusCallback status_;  // guarded by mu_: the last opened recording's
};

// One call the engine made on its sink.
struct SinkEvent {
  enum class Kind { Status, Error };
  Kind kind;
  Status status;                                        // for Kind::Status
  std::string message;                                  // for Kind::Error
  std::chrono::steady_clock::time_point at;             // when the engine made the call
  std::thread::id thread = std::this_thread::get_id();  // the thread it made it on
};

class RecordingSink : public EventSink {
 public:
  void status(const Status& status) override;
  void error(const std::string& message) override;

  std::vector<SinkEvent> events() const;
  std::vector<std::string> errors() const;
  size_t size() const;
  // Waits until `done(events)` holds or `limit` passes; answers whether it held.
  bool wait_for(const std::function<bool(const std::vector<SinkEvent>&)>& done,
                std::chrono::milliseconds limit);
  void clear();

 private:
  mutable std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<SinkEvent> events_;
};

}  // namespace lumarelle::testing
