// Helpers for the capture tests against a real PulseAudio server: a tone player, a private
// sound server of the test's own, and signal measurements.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace lumarelle::testing {

// Plays a sine tone (or silence, at amplitude 0) to one sink from its own thread, in real time
// with a short buffer, until destroyed.
class TonePlayer {
 public:
  TonePlayer(std::string sink, uint8_t channels, double frequency, double amplitude);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Empty while playing; the libpulse text when the player could not connect or write.
  std::string error() const;

 private:
  void run(std::string sink, uint8_t channels, double frequency, double amplitude);

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::string error_;  // written before failed_ is set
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

 private:
  void start_pulseaudio(const std::vector<std::string>& config);
  void start_pipewire(const std::vector<std::string>& config);

  std::filesystem::path dir_;
  int pid_ = 0;
  // PipeWire only: the session script, its standard input (the session ends when it closes),
  // and the server processes it started.
  int session_pid_ = 0;
  int session_input_ = -1;
  std::vector<int> server_pids_;
  std::optional<std::string> saved_server_;
};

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
