// Helpers for the capture tests against a real PulseAudio server: a tone player, a private
// sound server of the test's own, and signal measurements.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "mixer/mixer.h"
#include "support/env_guard.h"

namespace lumarelle::testing {

// Plays a sine tone (or silence, at amplitude 0) to one sink from its own thread, in real time
// with a short buffer, until destroyed. On a busy machine its buffer may run dry, which leaves
// gaps in the tone: the tests play silence with it (keeping a sink's latency low) and take
// their tones from ServerTone or play_burst.
class TonePlayer {
 public:
  // `buffer_ms` is how much the server holds ahead of what the sink plays.
  TonePlayer(std::string sink, uint8_t channels, double frequency, double amplitude,
             unsigned buffer_ms = 40);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Empty while playing; the libpulse text when the player could not connect or write.
  std::string error() const;

 private:
  void run(std::string sink, uint8_t channels, double frequency, double amplitude,
           unsigned buffer_ms);

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::string error_;  // written before failed_ is set
  std::thread thread_;
};

// A sine tone that the sound server generates itself (module-sine) into one sink, from
// construction to destruction. The server renders it whenever the sink consumes, so it never
// runs dry: the sink plays a continuous tone of exactly `frequency` Hz (one second of it
// repeated) at amplitude 0.5. PipeWire's service has no such module: there a player with half
// a second of buffer plays the same tone.
class ServerTone {
 public:
  ServerTone(const std::string& sink, unsigned frequency);
  ~ServerTone();
  ServerTone(const ServerTone&) = delete;
  ServerTone& operator=(const ServerTone&) = delete;

  bool loaded() const;

 private:
  int module_ = -1;                   // the module's index on the server
  std::optional<TonePlayer> player_;  // on PipeWire
};

// Writes a sine tone into a pipe source's pipe in real time, 10 ms at a time
// after a lead of 100 ms, from construction to destruction; opens the pipe again whenever the
// source goes and comes back. A pipe source needs no sink, and both servers offer it
// ("module-pipe-source source_name=... file=<path> format=s16le rate=48000 channels=1").
class PipeTone {
 public:
  PipeTone(std::string path, double frequency, double amplitude = 0.3);
  ~PipeTone();
  PipeTone(const PipeTone&) = delete;
  PipeTone& operator=(const PipeTone&) = delete;

 private:
  void run(const std::string& path, double frequency, double amplitude);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Plays 100 ms of silence and then `frames` frames of a sine tone (from phase 0) to `sink`, and
// returns once the sink has played them all: empty, or the libpulse text. The whole burst is
// in the server's buffer before playback starts, so it never runs dry.
std::string play_burst(const std::string& sink, uint8_t channels, double frequency,
                       double amplitude, size_t frames);

// Records a source (a sink's monitor) at 48000 Hz from its own thread with a short latency,
// and notes when `frames` frames have arrived since the first sample above `threshold`: the
// moment a burst of that length has been sent to every recording of the source.
class BurstWatch {
 public:
  BurstWatch(std::string source, size_t frames, float threshold);
  ~BurstWatch();
  BurstWatch(const BurstWatch&) = delete;
  BurstWatch& operator=(const BurstWatch&) = delete;

  // Waits for the burst's end, at most `limit`; false when it has not come or the recording
  // failed.
  bool wait_for_end(std::chrono::milliseconds limit);
  // Empty while recording; the libpulse text when the recording could not connect or read.
  std::string error() const;

 private:
  void run(std::string source, size_t frames, float threshold);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool seen_end_ = false;  // guarded by mu_
  bool failed_ = false;    // guarded by mu_
  std::string error_;      // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A sound server of the test's own, started from the given configuration lines (PulseAudio's
// script syntax) in a temporary directory: a PulseAudio daemon, or, when the tests run on
// PipeWire (LUMARELLE_TEST_SOUND_SERVER=pipewire), a PipeWire session with pipewire-pulse
// (scripts/pipewire-session.sh, which ends the session when this process ends). While it lives,
// PULSE_SERVER points this process's clients at it.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(const std::vector<std::string>& config);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return pid_ > 0; }
  // The process clients talk to: the PulseAudio daemon, or pipewire-pulse.
  int pid() const { return pid_; }
  // Ends the server abruptly (SIGKILL; on PipeWire every server process), as a crash would.
  void kill();
  // The same, but it can come back: PulseAudio's daemon, on PipeWire every server process or
  // (`pulse_service_only`) pipewire-pulse alone. False when that could not be done.
  bool stop(bool pulse_service_only = false);
  // Starts what stop() ended, with the same devices and defaults on the same socket; returns
  // once they exist (false when the server did not come back).
  bool start_again();

 private:
  void start_pulseaudio();
  void start_pipewire();
  // PipeWire: one command to the session script and its one-line answer.
  std::string ask_session(const std::string& command);
  void read_server_pids();

  std::filesystem::path dir_;
  std::vector<std::string> config_;
  int pid_ = 0;
  // PipeWire only: the session script, its standard input (the session ends when it closes)
  // and output, and the server processes it started.
  int session_pid_ = 0;
  int session_input_ = -1;
  int session_output_ = -1;
  std::vector<int> server_pids_;
  std::optional<EnvGuard> server_env_;  // PULSE_SERVER names this server while it runs
};

// Collects status texts from any thread. With a mixer to watch, it also notes how many samples
// each source had appended when each text came: what a source delivered after its reported
// loss is what it appended since, whatever was still queued from before.
class StatusLog {
 public:
  StatusLog() = default;
  explicit StatusLog(SharedMixer watched) : watched_(std::move(watched)) {}

  StatusCallback callback() {
    return std::make_shared<std::function<void(std::string)>>([this](std::string text) {
      std::vector<uint64_t> appended;
      if (watched_) {
        auto m = watched_->lock();
        for (size_t s = 0; s < m->sources(); ++s)
          appended.push_back(m->appended(s));
      }
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      appended_.push_back(std::move(appended));
    });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Waits up to `limit` for `count` texts.
  std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (texts().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return texts();
  }
  // Waits up to `limit` for `text`; whether it came.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (has(text)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // How many samples `source` appended after `text` first came (nullopt: it did not).
  std::optional<uint64_t> appended_since(const std::string& text, size_t source) const {
    std::optional<uint64_t> at = appended_at(text, source);
    if (!at || !watched_) return std::nullopt;
    return watched_->lock()->appended(source) - *at;
  }

 private:
  // How many samples `source` of the watched mixer had appended when `text` first came.
  std::optional<uint64_t> appended_at(const std::string& text, size_t source) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (texts_[i] == text && source < appended_[i].size()) return appended_[i][source];
    }
    return std::nullopt;
  }
  bool has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const std::string& t : texts_) {
      if (t == text) return true;
    }
    return false;
  }

  const SharedMixer watched_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;               // guarded by mu_
  std::vector<std::vector<uint64_t>> appended_;  // guarded by mu_: per text, per source
};

// Ends every recording of the source named `source` (as a server that kills a client's stream
// does); answers how many it ended, or -1 when the server could not be asked.
int end_recordings_of(const std::string& source);

// True when the capture tests run on PipeWire (LUMARELLE_TEST_SOUND_SERVER=pipewire).
bool on_pipewire();

// The configuration of the shared test server: output sink "ci_out" (stereo) and microphone
// "ci_mic" fed through the sink "ci_micfeed" (mono), both at 48000 Hz.
std::vector<std::string> standard_config();

double rms(std::span<const float> samples);
// The frequency in Hz of a tone sampled at 16000 Hz, from its upward zero crossings.
double frequency(std::span<const float> samples);
// The share of `labels` equal to `label`.
double share(const std::string& labels, char label);

}  // namespace lumarelle::testing
