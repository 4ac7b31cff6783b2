/*
 * Puts known audio through a private sound server and measures what comes back, for capture tests.
 * TonePlayer and PipeTone each write a continuous sine from their own thread until destroyed.
 * ServerTone uses either a server-side sine module loaded with pactl or a TonePlayer, chosen by
 * on_pipewire. play_burst plays one padded burst and drains it, while BurstWatch records a source
 * on its own thread and signals once a burst of a given length has crossed a threshold.
 * PrivateSoundServer starts a PulseAudio daemon or a PipeWire session script in a temporary
 * directory, records its PULSE_SERVER address, and can stop and restart it; rms, frequency and
 * share measure the captured results.
 */
#include "capture/pulse_support.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string_view>

#include "support/pulse_view.h"

// The current environment, passed unchanged to the PipeWire session script by posix_spawn.
extern char** environ;

namespace lumarelle::testing {

// The thread starts in the initializer and takes copies of every argument, so the caller's values
// need not outlive the constructor.
TonePlayer::TonePlayer(std::string sink, uint8_t channels, double frequency, double amplitude,
                       unsigned buffer_ms)
    : thread_([this, sink, channels, frequency, amplitude, buffer_ms] {
        run(sink, channels, frequency, amplitude, buffer_ms);
      }) {}

TonePlayer::~TonePlayer() {
  // run checks stop_ once per 10 ms block, so join returns after at most one more blocking write.
  stop_.store(true);
  thread_.join();
}

std::string TonePlayer::error() const {
  // run writes error_ before it stores failed_, so a caller that sees failed_ set also sees the
  // finished message.
  return failed_.load() ? error_ : "";
}

void TonePlayer::run(std::string sink, uint8_t channels, double frequency, double amplitude,
                     unsigned buffer_ms) {
  constexpr uint32_t kRate = 48000;
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, channels};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // The target buffer holds buffer_ms of audio: for 1500 ms of mono S16 at 48 kHz that is 1.5 ×
  // 48000 × 2 = 144000 bytes. Fields set to -1 are left to the server.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(buffer_ms * 1000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "lumarelle-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                               &spec, nullptr, &attr, &error);
  if (s == nullptr) {
    error_ = pa_strerror(error);
    failed_.store(true);
    return;
  }
  // 48000 / 100 = 480 frames per block.
  constexpr size_t kFrames = kRate / 100;  // 10 ms per write
  std::vector<int16_t> block(kFrames * channels);
  // Counts frames across blocks, so the sine's phase continues from one write to the next.
  uint64_t n = 0;
  while (!stop_.load()) {
    for (size_t i = 0; i < kFrames; ++i, ++n) {
      double t = static_cast<double>(n) / kRate;
      // Scales to 16-bit full scale: amplitude 0.5 gives peaks of lround(16383.5) = 16384.
      auto v = static_cast<int16_t>(
          std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * t)));
      for (size_t c = 0; c < channels; ++c)
        block[i * channels + c] = v;
    }
    // The write blocks until the server has room, which paces the loop at the playback rate.
    if (pa_simple_write(s, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      error_ = pa_strerror(error);
      failed_.store(true);
      break;
    }
  }
  pa_simple_free(s);
}

ServerTone::ServerTone(const std::string& sink, unsigned frequency) {
  // Under PipeWire the tone is played by a client stream instead: mono, half amplitude, 1.5 s
  // target buffer.
  if (on_pipewire()) {
    player_.emplace(sink, 1, frequency, 0.5, 1500);
    return;
  }
  // The sink name comes from the test: only safe characters reach the shell.
  const std::string command =
      "pactl load-module module-sine sink=" + sink + " frequency=" + std::to_string(frequency);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return;
  int index = -1;
  // On success pactl prints the new module's index; if nothing can be parsed the index stays -1.
  if (std::fscanf(out, "%d", &index) != 1) index = -1;
  // The index is kept only when pactl exited with status 0, so the destructor unloads only a
  // module that was really loaded.
  if (pclose(out) == 0) module_ = index;
}

bool ServerTone::loaded() const {
  // For the player this only reports failure seen so far: its thread may still fail after this
  // returns.
  return module_ >= 0 || (player_ && player_->error().empty());
}

PipeTone::PipeTone(std::string path, double frequency, double amplitude) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with an error that run handles,
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);  // a source that goes away closes the pipe under the writer
  thread_ = std::thread(
      [this, path = std::move(path), frequency, amplitude] { run(path, frequency, amplitude); });
}

PipeTone::~PipeTone() {
  stop_.store(true);
  thread_.join();
}

// Writes a mono 48 kHz sine into the file at path, reopening it whenever it cannot be opened or a
// write fails with anything but EAGAIN.
void PipeTone::run(const std::string& path, double frequency, double amplitude) {
  constexpr int kRate = 48000;
  constexpr int kBlock = kRate / 100;
  constexpr int kLead = 10;  // blocks written at once after (re)opening
  std::vector<int16_t> block(kBlock);
  uint64_t n = 0;
  int fd = -1;
  int lead = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // While open fails, for instance because no reader has the pipe open yet, it retries every
      // 10 ms.
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // After each (re)open the pacing clock restarts and 10 blocks, 100 ms of audio, are written
      // without sleeping so the reader starts with a margin.
      next = std::chrono::steady_clock::now();
      lead = kLead;
    }
    for (int i = 0; i < kBlock; ++i, ++n) {
      block[i] = static_cast<int16_t>(std::lround(
          amplitude * 32767.0 *
          std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / kRate)));
    }
    // EAGAIN means the pipe is full: the block is dropped but n has already advanced, so the tone
    // keeps its phase in real time.
    if (::write(fd, block.data(), block.size() * sizeof(int16_t)) < 0 && errno != EAGAIN) {
      ::close(fd);
      fd = -1;
      continue;
    }
    if (lead > 0) {
      --lead;
      continue;
    }
    // Sleeping to absolute deadlines 10 ms apart keeps the rate steady however long each write
    // took.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  if (fd >= 0) ::close(fd);
}

ServerTone::~ServerTone() {
  // Only a module whose index the constructor recorded is unloaded; the PipeWire path ends with
  // player_.
  if (module_ < 0) return;
  const std::string command = "pactl unload-module " + std::to_string(module_);
  if (std::system(command.c_str()) != 0) {
    // Nothing to do: the server is going away with the test.
  }
}

// Returns an empty string on success, otherwise the server's error text.
std::string play_burst(const std::string& sink, uint8_t channels, double frequency,
                       double amplitude, size_t frames) {
  constexpr uint32_t kRate = 48000;
  // A new stream starts by rewinding the sink, so that it plays at once: its first frames
  // replace what the sink had already rendered ahead. The sink's monitor has sent that audio
  // on already and drops the replacement, so the burst comes after 100 ms of silence, which
  // covers the rewind.
  constexpr size_t kLead = kRate / 10;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, channels};
  // Zero-filled, so the lead stays silent: a 4800-frame stereo burst needs (4800 + 4800) × 2 =
  // 19200 floats.
  std::vector<float> burst((kLead + frames) * channels, 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    for (size_t c = 0; c < channels; ++c)
      burst[(kLead + i) * channels + c] = v;
  }
  // For the example above, 19200 × 4 = 76800 bytes.
  const auto bytes = static_cast<uint32_t>(burst.size() * sizeof(float));
  // Room for all of it (the server counts the sink's latency into the target length, so twice
  // as much), and playback starts only once all of it is there.
  pa_buffer_attr attr;
  attr.maxlength = 2 * bytes;
  attr.tlength = 2 * bytes;
  attr.prebuf = bytes;
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "lumarelle-test", PA_STREAM_PLAYBACK, sink.c_str(), "burst",
                               &spec, nullptr, &attr, &error);
  if (s == nullptr) return pa_strerror(error);
  std::string result;
  // Drain waits until the burst has played; if the write fails, the drain is skipped by
  // short-circuit.
  if (pa_simple_write(s, burst.data(), bytes, &error) < 0 || pa_simple_drain(s, &error) < 0) {
    result = pa_strerror(error);
  }
  pa_simple_free(s);
  return result;
}

BurstWatch::BurstWatch(std::string source, size_t frames, float threshold)
    : thread_([this, source, frames, threshold] { run(source, frames, threshold); }) {}

BurstWatch::~BurstWatch() {
  stop_.store(true);
  thread_.join();
}

// Returns early if run failed, but then reports false; once set, seen_end_ stays true.
bool BurstWatch::wait_for_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [this] { return seen_end_ || failed_; });
  return seen_end_;
}

std::string BurstWatch::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void BurstWatch::run(std::string source, size_t frames, float threshold) {
  constexpr uint32_t kRate = 48000;
  // 48000 / 200 = 240 frames per read.
  constexpr size_t kFrames = kRate / 200;  // 5 ms per read
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // Asks the server for 960-byte (5 ms) fragments, so reads return soon after the audio arrives.
  attr.fragsize = static_cast<uint32_t>(kFrames * sizeof(float));
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "lumarelle-test", PA_STREAM_RECORD, source.c_str(), "watch",
                               &spec, nullptr, &attr, &error);
  // Stores the error text and wakes wait_for_end so it does not wait out its full limit.
  auto fail = [&] {
    std::lock_guard lock(mu_);
    error_ = pa_strerror(error);
    failed_ = true;
    changed_.notify_all();
  };
  if (s == nullptr) {
    fail();
    return;
  }
  std::vector<float> block(kFrames);
  std::optional<size_t> since_onset;  // frames read from the onset on
  while (!stop_.load()) {
    if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &error) < 0) {
      fail();
      break;
    }
    for (float x : block) {
      // The onset is the first sample whose magnitude exceeds threshold; from then on every sample
      // is counted, loud or silent, including the onset sample itself.
      if (!since_onset && std::abs(x) > threshold) since_onset = 0;
      if (since_onset) ++*since_onset;
    }
    // The count is checked only after each 240-frame block, so the end is reported at the end of
    // the block in which it reaches frames.
    if (since_onset && *since_onset >= frames) {
      std::lock_guard lock(mu_);
      // Waiters are notified once only, on the first block that passes.
      if (!seen_end_) {
        seen_end_ = true;
        changed_.notify_all();
      }
    }
  }
  pa_simple_free(s);
}

std::vector<std::string> standard_config() {
  // ci_mic remaps the monitor of ci_micfeed, so audio played into ci_micfeed is captured from the
  // default source.
  return {
      "load-module module-native-protocol-unix auth-anonymous=1",
      "load-module module-null-sink sink_name=ci_out rate=48000 channels=2",
      "load-module module-null-sink sink_name=ci_micfeed rate=48000 channels=1",
      "load-module module-remap-source source_name=ci_mic master=ci_micfeed.monitor channels=1",
      "set-default-sink ci_out",
      "set-default-source ci_mic",
  };
}

bool on_pipewire() {
  const char* kind = std::getenv("LUMARELLE_TEST_SOUND_SERVER");
  // Only the exact value "pipewire" selects PipeWire; unset or any other value means PulseAudio.
  return kind != nullptr && std::string_view(kind) == "pipewire";
}

PrivateSoundServer::PrivateSoundServer(const std::vector<std::string>& config) : config_(config) {
  char pattern[] = "/tmp/lumarelle-capture-pa.XXXXXX";
  // If no temporary directory can be made, no server is started and no PULSE_SERVER address is
  // recorded.
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  if (on_pipewire()) {
    start_pipewire();
  } else {
    start_pulseaudio();
  }
  // The session script keeps its runtime directory under "s".
  const auto socket = (on_pipewire() ? dir_ / "s" : dir_) / "run" / "pulse" / "native";
  // The address is recorded only once a server process id has been found.
  if (pid_ > 0) server_env_.emplace("PULSE_SERVER", "unix:" + socket.string());
}

void PrivateSoundServer::start_pulseaudio() {
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  {
    // The inner scope closes the script file before the daemon is started and reads it.
    std::ofstream pa(dir_ / "ci.pa");
    for (const std::string& line : config_)
      pa << line << "\n";
  }
  const auto pid_file = dir_ / "run" / "pulse" / "pid";
  const auto socket = dir_ / "run" / "pulse" / "native";
  // What a killed daemon left behind must not be taken for the new one.
  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
  std::filesystem::remove(socket, ignored);
  // The directory name comes from mkdtemp: only safe characters reach the shell.
  std::string command = "XDG_RUNTIME_DIR='" + (dir_ / "run").string() + "' pulseaudio -n -F '" +
                        (dir_ / "ci.pa").string() +
                        "' --daemonize=yes --exit-idle-time=-1 --disallow-exit "
                        "--log-target=file:'" +
                        (dir_ / "pa.log").string() + "'";
  // With --daemonize the command returns once the daemon has forked; a failure leaves pid_ unset.
  if (std::system(command.c_str()) != 0) return;
  // Polls every 50 ms, up to 400 times; it needs both the pid file and the socket, so clients can
  // connect as soon as pid_ is set.
  for (int i = 0; i < 400 && pid_ == 0; ++i) {  // up to 20 s on a loaded machine
    std::ifstream in(pid_file);
    int pid = 0;
    if (in >> pid && pid > 0 && std::filesystem::exists(socket)) pid_ = pid;
    if (pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrivateSoundServer::start_pipewire() {
  // The script stays while its standard input is open: this process holds the only writer,
  // so the session ends with it, however it ends.
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicated descriptors 0 and 1 lose close-on-exec, while the originals close at exec, so
  // the child keeps only its own ends.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const std::string script = LUMARELLE_PIPEWIRE_SESSION;
  const std::string session_dir = (dir_ / "s").string();
  // The script gets the session directory and then each config line as a separate argument.
  std::vector<char*> argv = {const_cast<char*>(script.c_str()),
                             const_cast<char*>(session_dir.c_str())};
  for (const std::string& line : config_)
    argv.push_back(const_cast<char*>(line.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so reading output hits end of file once the script exits.
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return;
  }
  session_pid_ = pid;
  session_input_ = input[1];
  session_output_ = output[0];
  // "ready" once the devices exist; end of output if the session did not come up.
  if (ask_session("") != "ready") return;
  read_server_pids();
}

std::string PrivateSoundServer::ask_session(const std::string& command) {
  // Returns the text up to the next newline, blocking until it comes; it returns an empty string
  // without a session, on a short write, or if output ends first.
  if (session_input_ < 0 || session_output_ < 0) return {};
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (write(session_input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {};
    }
  }
  std::string said;
  char c = 0;
  while (read(session_output_, &c, 1) == 1 && c != '\n')
    said.push_back(c);
  return said;
}

void PrivateSoundServer::read_server_pids() {
  server_pids_.clear();
  std::ifstream pids(dir_ / "s" / "pids");
  for (int p = 0; pids >> p;)
    server_pids_.push_back(p);
  // The first id in the whitespace-separated list becomes pid_, the one that stop and start_again
  // check.
  pid_ = server_pids_.empty() ? 0 : server_pids_.front();
}

// Returns false when no server is running. pulse_service_only is honoured only with a session
// script; for a plain daemon it returns false without stopping anything.
bool PrivateSoundServer::stop(bool pulse_service_only) {
  if (pid_ <= 0) return false;
  if (session_pid_ > 0) {
    if (ask_session(pulse_service_only ? "stop-pulse" : "stop-all") != "stopped") return false;
    pid_ = 0;
    return true;
  }
  if (pulse_service_only) return false;
  ::kill(pid_, SIGKILL);
  // The daemon is not our child (it daemonized): wait until it is gone.
  for (int i = 0; i < 500 && ::kill(pid_, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = 0;
  return true;
}

bool PrivateSoundServer::start_again() {
  // Fails while a server is still running; for a session the script restarts the services and the
  // pid list is read again.
  if (pid_ > 0) return false;
  if (session_pid_ > 0) {
    if (ask_session("start") != "ready") return false;
    read_server_pids();
  } else {
    start_pulseaudio();
  }
  return pid_ > 0;
}

void PrivateSoundServer::kill() {
  stop();
}

PrivateSoundServer::~PrivateSoundServer() {
  // Closing the pipes ends the script, waitpid reaps it, and clearing pid_ makes the following
  // kill() do nothing more. For a plain daemon kill() sends SIGKILL.
  if (session_pid_ > 0) {
    // The script ends every process it started when its input closes.
    close(session_input_);
    close(session_output_);
    waitpid(session_pid_, nullptr, 0);
    pid_ = 0;
  }
  kill();
  server_env_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Returns -1 if no connection, unknown source or failed listing, otherwise the number of
// recordings of source the server confirmed ending.
int end_recordings_of(const std::string& source) {
  struct Query {
    uint32_t index = PA_INVALID_INDEX;
    std::vector<uint32_t> outputs;
    int ended = 0;
  } query;
  ServerSession session;
  if (!session.ready()) return -1;
  // The callbacks capture nothing, so they convert to the C callback type; their state comes
  // through the data pointer, which is &query.
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr) static_cast<Query*>(data)->index = info->index;
  };
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    // A nonzero eol marks the end of the list and carries no entry.
    if (eol == 0 && info != nullptr && info->source == q->index) q->outputs.push_back(info->index);
  };
  auto on_killed = [](pa_context*, int success, void* data) {
    if (success) ++static_cast<Query*>(data)->ended;
  };
  pa_context* context = session.context();
  if (!session.wait(
          pa_context_get_source_info_by_name(context, source.c_str(), on_source, &query)) ||
      query.index == PA_INVALID_INDEX ||
      !session.wait(pa_context_get_source_output_info_list(context, on_output, &query))) {
    return -1;
  }
  for (uint32_t output : query.outputs) {
    session.wait(pa_context_kill_source_output(context, output, on_killed, &query));
  }
  return query.ended;
}

double rms(std::span<const float> samples) {
  // Empty input gives 0 instead of dividing by zero.
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples)
    sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Counts upward zero crossings and divides their number by the span between the first and last
// one, taking the samples as 16 kHz: 5 crossings at sample 10 to sample 90 give 4 × 16000 / 80 =
// 800 Hz. Fewer than two crossings give 0.
double frequency(std::span<const float> samples) {
  size_t crossings = 0;
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * 16000.0 / static_cast<double>(last - first);
}

// Fraction of characters equal to label: "aab" and 'a' give 2 / 3; an empty string gives 0.
double share(const std::string& labels, char label) {
  if (labels.empty()) return 0.0;
  size_t n = 0;
  for (char c : labels)
    n += c == label ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(labels.size());
}

}  // namespace lumarelle::testing
