// Continuity of the recorded audio: does the capture path hand the recording every sample the
// sound server delivered, in time, on a busy machine and from a cold start? And what does the
// whole capture cost, its own threads and the sound server's work serving its two streams?
//
// Each run starts a sound server of its own (unless --running) whose devices play tones
// generated inside the server, so no player can underrun: module-sine plays 400 Hz into the
// output sink "ci_out", and 600 Hz into the null sink "ci_micfeed" whose monitor, remapped,
// is the default microphone "ci_mic" (as in the test server). --sine-source makes the
// microphone module-sine-source instead, which posts 2 s of audio at a time, ahead of real
// time, whatever latency its clients ask for: no hardware microphone does that. With
// LUMARELLE_TEST_SOUND_SERVER=pipewire the server is a private PipeWire session
// (pipewire, wireplumber and pipewire-pulse, as the capture tests start it); pipewire-pulse
// has no module-sine, so there (and in a running PipeWire server) a player of this process
// with 1.5 s of buffer plays each tone into its sink instead.
//
// A run has three periods of --seconds each, one after the other, with the tones playing
// throughout (and --warm's players and --load's busy processes, when asked):
//   1. the baseline: nothing records;
//   2. the capture: the program records as a recording's capture thread does
//      (capture::factory() into a two-source Mixer, a pull every 250 ms up to 300 ms behind
//      real time, a drain at the end);
//   3. the reference, 3 s after the capture was released (unless --no-reference): two
//      `parec --latency-msec=50` recorders on the same devices, and nothing else recording;
//      its figures (the start silence too) count from this period's start.
// The recorders take turns so that the sound server's work can be told apart: its figure is
// the CPU time of its processes (the PulseAudio daemon; on PipeWire pipewire-pulse, pipewire
// and wireplumber; with --running the process listening on the socket PULSE_SERVER names and,
// if that is pipewire-pulse, the pipewire and wireplumber of the same parent), summed over
// their threads (schedstat), in each period, divided by that period's own measured length. What
// serving a recorder costs the server is its figure in the recorder's period minus its figure in
// the baseline of the same run. The whole cost is the recorder's own CPU plus that increment.
// "Cold" means nothing drives the output at a low latency when a recorder starts; --warm
// plays silence at 20 ms latency to the output sink (and the microphone's feed sink) from
// before the baseline.
//
// After the run (outside the measured periods) it demodulates each tone in 10 ms windows of
// the mix (400 Hz and 600 Hz are whole periods in 10 ms, so the two tones do not leak into
// each other's measure) and reports per stream:
//   - silence at start: from the start of the recording to the tone's first window (for a
//     reference: the span before its first delivered sample, plus its leading silence);
//   - first block: ms from the start of the recorder to its first block of audio;
//   - inserted silences after that (count, total and longest ms), the tone's level dropping;
//   - phase jumps: the tone's phase moving to a new steady value (samples inserted or lost);
//   - delivery delay of the blocks reaching the Mixer (or parec's pipe): arrival time minus
//     the block's end position in the stream, relative to the earliest block of the run;
//     p50, p99 and max;
//   - CPU: the capture's device stream threads ("lumarelle-audio") and its pulls, and each
//     parec process, in % of one core per second recorded; the sound server's figure in each
//     period and its increment over the baseline; the whole cost of each recorder.
//
// Threads: the main thread records and analyses; an observer thread polls the Mixer's queues
// every millisecond for the arrival times; one reader thread per parec drains its pipe. The
// observer and the readers ask for real-time priority (when allowed) so their timestamps do
// not suffer from --load.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/pulse_support.h"
#include "mixer/mixer.h"

namespace lumarelle {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRate = 16000.0;        // the Mixer's rate, and the references'
constexpr double kSystemHz = 400.0;      // module-sine on the output sink
constexpr double kMicrophoneHz = 600.0;  // the sine source
constexpr size_t kWindow = 160;          // 10 ms
constexpr auto kCycle = 250ms;           // the capture thread's pull period
constexpr uint64_t kLagMs = 300;         // how far its mix position trails real time

struct Options {
  int seconds = 60;
  int runs = 1;
  bool load = false;
  bool warm = false;
  bool running = false;
  bool reference = true;
  bool sine_source = false;
  bool events = false;
};

// ---- child processes -------------------------------------------------------------------

// Starts `argv` with the given standard input and output (-1: /dev/null); the child dies with
// this process (PR_SET_PDEATHSIG), so an interrupted run leaves nothing behind.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  const int null = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : null, 0);
  dup2(out >= 0 ? out : null, 1);
  execvp(args[0], args.data());
  _exit(127);
}

// A process that only burns CPU until killed.
pid_t spawn_busy() {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  volatile uint64_t n = 0;
  for (;;)
    n = n + 1;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The output of a short command, or nullopt when it failed.
std::optional<std::string> run_command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p) != nullptr)
    out += buffer;
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// ---- CPU time ----------------------------------------------------------------------------

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU seconds one task (thread) ran: schedstat's nanoseconds, else stat's clock ticks.
double task_cpu_seconds(const std::filesystem::path& task) {
  std::istringstream schedstat(read_text(task / "schedstat"));
  unsigned long long ns = 0;
  if (schedstat >> ns) return static_cast<double>(ns) / 1e9;
  const std::string stat = read_text(task / "stat");
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the tasks of `pid` (all of them, or those of the given name).
double process_cpu_seconds(pid_t pid, const std::string& only_name = "") {
  double total = 0.0;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    if (!only_name.empty()) {
      std::string comm = read_text(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != only_name) continue;
    }
    total += task_cpu_seconds(task.path());
  }
  return total;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Real-time priority for a measuring thread, when allowed.
bool raise_priority() {
  sched_param param{};
  param.sched_priority = 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// ---- the sound server's processes -----------------------------------------------------------

std::string comm_of(pid_t pid) {
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The server process that listens on the socket PULSE_SERVER names (else the session's,
// $XDG_RUNTIME_DIR/pulse/native): the PulseAudio daemon or pipewire-pulse; 0 when none of
// this user's processes holds it. A service manager that passed the socket on holds it too,
// so only those two names count.
pid_t running_server_process() {
  std::string path;
  if (const char* server = std::getenv("PULSE_SERVER")) {
    path = server;
    if (path.starts_with("unix:")) path = path.substr(5);
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    path = std::string(runtime) + "/pulse/native";
  }
  if (path.empty()) return 0;
  std::istringstream table(read_text("/proc/net/unix"));
  std::string line;
  std::string inode;
  std::getline(table, line);  // the column names
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, refs, protocol, flags, type, state, node, name;
    if (!(f >> slot >> refs >> protocol >> flags >> type >> state >> node >> name)) continue;
    if (name == path && flags == "00010000") inode = node;  // listening
  }
  if (inode.empty()) return 0;
  const std::string target = "socket:[" + inode + "]";
  for (pid_t pid : all_processes()) {
    const std::string comm = comm_of(pid);
    if (comm != "pulseaudio" && comm != "pipewire-pulse") continue;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == target) return pid;
    }
  }
  return 0;
}

// The processes that serve our streams: the one clients talk to and, when that is
// pipewire-pulse, the pipewire and wireplumber started beside it (by the same parent: the
// session script, or the user's service manager).
class SoundServerProcesses {
 public:
  explicit SoundServerProcesses(pid_t facing) {
    if (facing <= 0) return;
    pids_.push_back(facing);
    if (comm_of(facing) != "pipewire-pulse") return;
    const pid_t parent = parent_of(facing);
    if (parent <= 1) return;  // no telling its session's processes from others'
    for (const char* name : {"pipewire", "wireplumber"}) {
      for (pid_t pid : all_processes())
        if (pid != facing && parent_of(pid) == parent && comm_of(pid) == name) pids_.push_back(pid);
    }
  }

  bool found() const { return !pids_.empty(); }

  // "pulseaudio 1234" or "pipewire-pulse 1236, pipewire 1234, wireplumber 1235".
  std::string names() const {
    std::string text;
    for (pid_t pid : pids_)
      text += (text.empty() ? "" : ", ") + comm_of(pid) + " " + std::to_string(pid);
    return text;
  }
  std::vector<std::string> process_names() const {
    std::vector<std::string> names;
    for (pid_t pid : pids_)
      names.push_back(comm_of(pid));
    return names;
  }

  // Each one's CPU seconds so far; nullopt when one of them is gone (its time would be lost).
  std::optional<std::vector<double>> cpu_seconds() const {
    if (pids_.empty()) return std::nullopt;
    std::vector<double> each;
    for (pid_t pid : pids_) {
      if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/task")) return std::nullopt;
      each.push_back(process_cpu_seconds(pid));
    }
    return each;
  }

 private:
  std::vector<pid_t> pids_;
};

// The server's CPU over one period, in % of one core, per process.
class ServerMeter {
 public:
  explicit ServerMeter(const SoundServerProcesses& server)
      : server_(server), before_(server.cpu_seconds()), from_(Clock::now()) {}

  // The figure from the start to now; nullopt when the server's processes were not found or
  // one of them went away.
  std::optional<std::vector<double>> percent() const {
    const std::optional<std::vector<double>> after = server_.cpu_seconds();
    const double seconds = std::chrono::duration<double>(Clock::now() - from_).count();
    if (!before_ || !after || seconds <= 0.0) return std::nullopt;
    std::vector<double> each;
    for (size_t i = 0; i < after->size(); ++i)
      each.push_back(((*after)[i] - (*before_)[i]) * 100.0 / seconds);
    return each;
  }

 private:
  const SoundServerProcesses& server_;
  std::optional<std::vector<double>> before_;
  Clock::time_point from_;
};

// ---- measures ----------------------------------------------------------------------------

// A block reaching the recorder: when, and the stream position (samples) after it.
struct Arrival {
  Clock::time_point at;
  uint64_t position = 0;
};

struct Delays {
  double first = 0.0;                      // ms from the start of the recorder to its first block
  double p50 = 0.0, p99 = 0.0, max = 0.0;  // ms
  size_t blocks = 0;
};

// Each block's arrival minus its end position's time, relative to the earliest block.
Delays delays(const std::vector<Arrival>& arrivals, Clock::time_point start) {
  Delays d;
  if (arrivals.empty()) return d;
  d.first = std::chrono::duration<double, std::milli>(arrivals.front().at - start).count();
  const Clock::time_point origin = arrivals.front().at;
  std::vector<double> late;
  late.reserve(arrivals.size());
  for (const Arrival& a : arrivals) {
    late.push_back(std::chrono::duration<double, std::milli>(a.at - origin).count() -
                   static_cast<double>(a.position) * 1000.0 / kRate);
  }
  const double best = *std::min_element(late.begin(), late.end());
  for (double& x : late)
    x -= best;
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    return late[std::min(late.size() - 1, static_cast<size_t>(q * (late.size() - 1) + 0.5))];
  };
  d.p50 = at(0.50);
  d.p99 = at(0.99);
  d.max = late.back();
  d.blocks = late.size();
  return d;
}

struct ToneReport {
  double start_ms = 0.0;  // silence before the tone first appears
  int silences = 0;       // inserted after it
  double silence_total_ms = 0.0;
  double longest_ms = 0.0;
  int phase_jumps = 0;
  double level = 0.0;               // the tone's usual amplitude
  std::vector<std::string> events;  // where the silences and jumps are, for --events
};

double wrap(double phase) {
  return std::remainder(phase, 2.0 * std::numbers::pi);
}

// The tone at `hz` in `samples`, window by window: level and phase against a continuous tone.
ToneReport analyse(std::span<const float> samples, double hz) {
  ToneReport r;
  const size_t n = samples.size() / kWindow;
  if (n == 0) return r;
  std::vector<double> amplitude(n), phase(n);
  const double w = 2.0 * std::numbers::pi * hz / kRate;
  for (size_t k = 0; k < n; ++k) {
    double i_sum = 0.0, q_sum = 0.0;
    for (size_t j = 0; j < kWindow; ++j) {
      const size_t t = k * kWindow + j;
      const double x = samples[t];
      // The time index modulo whole periods keeps the argument small and exact.
      const double arg = w * static_cast<double>(t % static_cast<size_t>(kRate));
      i_sum += x * std::cos(arg);
      q_sum -= x * std::sin(arg);
    }
    amplitude[k] = 2.0 * std::hypot(i_sum, q_sum) / kWindow;
    phase[k] = std::atan2(q_sum, i_sum);
  }
  std::vector<double> sorted = amplitude;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(n * 3 / 4), sorted.end());
  r.level = sorted[n * 3 / 4];  // most windows carry the tone
  const double silent = 0.3 * r.level;
  const double full = 0.7 * r.level;
  const double window_ms = kWindow * 1000.0 / kRate;
  if (r.level < 1e-4) {
    r.start_ms = static_cast<double>(n) * window_ms;
    return r;
  }
  size_t first = 0;
  while (first < n && amplitude[first] < silent)
    ++first;
  r.start_ms = static_cast<double>(first) * window_ms;
  // Runs of silent windows after the start; one reaching the end is the stop, not a gap.
  for (size_t k = first; k < n;) {
    if (amplitude[k] >= silent) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < n && amplitude[end] < silent)
      ++end;
    if (end < n) {
      const double ms = static_cast<double>(end - k) * window_ms;
      ++r.silences;
      r.silence_total_ms += ms;
      r.longest_ms = std::max(r.longest_ms, ms);
      r.events.push_back("silence at " + std::to_string(static_cast<int>(k * window_ms)) + " ms, " +
                         std::to_string(static_cast<int>(ms)) + " ms");
    }
    k = end;
  }
  // A jump: a full window whose phase differs from the established one, and the next full
  // window agrees with it (a window straddling the change is passed over).
  constexpr double kTolerance = 0.35;  // rad
  std::vector<size_t> full_windows;
  for (size_t k = first; k < n; ++k)
    if (amplitude[k] >= full) full_windows.push_back(k);
  if (full_windows.empty()) return r;
  double established = phase[full_windows[0]];
  for (size_t i = 1; i < full_windows.size(); ++i) {
    const double p = phase[full_windows[i]];
    if (std::abs(wrap(p - established)) <= kTolerance) continue;
    if (i + 1 < full_windows.size() &&
        std::abs(wrap(phase[full_windows[i + 1]] - p)) <= kTolerance) {
      ++r.phase_jumps;
      // The shift in ms that the jump amounts to, modulo one period of the tone.
      const double shift_ms = wrap(p - established) / (2.0 * std::numbers::pi * hz) * 1000.0;
      char text[96];
      std::snprintf(text, sizeof text, "phase jump at %d ms, %+.2f ms modulo %.2f ms",
                    static_cast<int>(static_cast<double>(full_windows[i]) * window_ms), shift_ms,
                    1000.0 / hz);
      r.events.push_back(text);
      established = p;
    }
  }
  return r;
}

// ---- the reference recorder ----------------------------------------------------------------

// `parec --latency-msec=50` on one device, its output read by a thread of its own.
class Reference {
 public:
  explicit Reference(const std::string& device) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    started = Clock::now();
    pid_ = spawn({"parec", "--latency-msec=50", "-d", device, "--raw", "--format=float32le",
                  "--rate=16000", "--channels=1", "--client-name=continuity-reference"},
                 -1, fds[1]);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~Reference() { stop(); }

  // The process's CPU so far; valid until stop().
  double cpu_seconds() const { return pid_ > 0 ? process_cpu_seconds(pid_) : 0.0; }

  // Ends the recorder; the audio and arrivals are complete afterwards.
  void stop() {
    end_child(pid_);
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::vector<float> audio;
  std::vector<Arrival> arrivals;
  Clock::time_point started;
  bool priority = false;

 private:
  void read_all() {
    priority = raise_priority();
    std::vector<char> bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      const Clock::time_point now = Clock::now();
      bytes.insert(bytes.end(), buffer, buffer + n);
      arrivals.push_back({now, bytes.size() / sizeof(float)});
    }
    audio.resize(bytes.size() / sizeof(float));
    std::memcpy(audio.data(), bytes.data(), audio.size() * sizeof(float));
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  std::thread reader_;
};

// The private sound server of the current run: an interrupted run still ends it (the child
// processes die with this one by themselves).
std::atomic<int> server_pid{0};

// ---- one run -------------------------------------------------------------------------------

struct StreamResult {
  ToneReport tone;
  Delays delay;
};

struct RunResult {
  bool ok = false;
  std::string error;
  StreamResult capture[2];  // system audio, microphone
  StreamResult reference[2];
  double capture_cpu_percent = 0.0;
  double reference_cpu_percent = 0.0;
  double seconds = 0.0;  // the capture period's
  bool priority = false;
  // The sound server's CPU in % of one core in each period, per process (nullopt: not
  // measured).
  std::string server_names;
  std::vector<std::string> server_processes;
  std::optional<std::vector<double>> server_baseline;
  std::optional<std::vector<double>> server_capture;
  std::optional<std::vector<double>> server_reference;

  static std::optional<double> total(const std::optional<std::vector<double>>& each) {
    if (!each) return std::nullopt;
    double sum = 0.0;
    for (double x : *each)
      sum += x;
    return sum;
  }
  // What serving the recorder cost the server: its figure over the baseline's, per process.
  static std::optional<std::vector<double>> increment(
      const std::optional<std::vector<double>>& period,
      const std::optional<std::vector<double>>& baseline) {
    if (!period || !baseline) return std::nullopt;
    std::vector<double> each;
    for (size_t i = 0; i < period->size(); ++i)
      each.push_back((*period)[i] - (*baseline)[i]);
    return each;
  }
  std::optional<double> capture_increment() const {
    return total(increment(server_capture, server_baseline));
  }
  std::optional<double> reference_increment() const {
    return total(increment(server_reference, server_baseline));
  }
};

// Arrivals at the Mixer, from the growth of its queues; the pulls account for what they take.
// Every member is guarded by the Mixer's lock (accessed only while holding it).
struct QueueWatch {
  size_t last_queued[2] = {0, 0};
  uint64_t delivered[2] = {0, 0};
  std::vector<Arrival> arrivals[2];

  void account(const Mixer& m, Clock::time_point now) {
    for (size_t i = 0; i < 2; ++i) {
      const size_t q = m.queued(i);
      if (q > last_queued[i]) {
        delivered[i] += q - last_queued[i];
        arrivals[i].push_back({now, delivered[i]});
      }
      last_queued[i] = q;
    }
  }
};

// A tone played by this process into a sink, where the server has no module-sine (PipeWire):
// 1.5 s of buffer, so that it does not run dry on a loaded machine.
std::unique_ptr<testing::TonePlayer> tone_player(const std::string& sink, double hz) {
  return std::make_unique<testing::TonePlayer>(sink, 1, hz, 0.5, 1500);
}

// The tones' devices in a running server: loaded on start, unloaded at the end.
struct RunningServerTones {
  std::string sink;
  std::string old_source;
  std::vector<std::string> modules;                           // loaded, in order
  std::vector<std::unique_ptr<testing::TonePlayer>> players;  // on PipeWire
  bool ok = false;

  explicit RunningServerTones(bool sine_source) {
    auto s = run_command("pactl get-default-sink");
    auto src = run_command("pactl get-default-source");
    auto info = run_command("pactl info");
    if (!s || !src || !info) return;
    const bool pipewire = info->find("PipeWire") != std::string::npos;
    if (pipewire && sine_source) return;  // its test signal source plays 440 Hz only
    sink = *s;
    old_source = *src;
    std::vector<std::string> loads;
    if (!pipewire) loads.push_back("module-sine sink=" + sink + " frequency=400");
    if (sine_source) {
      loads.push_back("module-sine-source source_name=continuity_mic rate=48000 frequency=600");
    } else {
      loads.push_back("module-null-sink sink_name=continuity_micfeed rate=48000 channels=1");
      if (!pipewire) loads.push_back("module-sine sink=continuity_micfeed frequency=600");
      loads.push_back(
          "module-remap-source source_name=continuity_mic master=continuity_micfeed.monitor "
          "channels=1");
    }
    for (const std::string& load : loads) {
      auto index = run_command("pactl load-module " + load);
      if (!index) return;
      modules.push_back(*index);
    }
    if (pipewire) {
      players.push_back(tone_player(sink, kSystemHz));
      players.push_back(tone_player("continuity_micfeed", kMicrophoneHz));
    }
    ok = run_command("pactl set-default-source continuity_mic").has_value();
  }
  ~RunningServerTones() {
    players.clear();
    if (!old_source.empty()) run_command("pactl set-default-source '" + old_source + "'");
    for (auto m = modules.rbegin(); m != modules.rend(); ++m)
      run_command("pactl unload-module " + *m);
  }
};

RunResult run_once(const Options& options) {
  RunResult result;
  std::optional<testing::PrivateSoundServer> server;
  std::optional<RunningServerTones> tones;
  std::vector<std::unique_ptr<testing::TonePlayer>> players;  // a private PipeWire's tones
  std::string system_device = "ci_out.monitor";
  std::string microphone_device = "ci_mic";
  if (options.running) {
    tones.emplace(options.sine_source);
    if (!tones->ok) {
      result.error = "could not load the tone modules into the running server";
      return result;
    }
    system_device = tones->sink + ".monitor";
    microphone_device = "continuity_mic";
  } else {
    const bool pipewire = testing::on_pipewire();
    if (pipewire && options.sine_source) {
      result.error = "--sine-source needs a sine source of 600 Hz: PulseAudio only";
      return result;
    }
    std::vector<std::string> config = {
        "load-module module-native-protocol-unix auth-anonymous=1",
        "load-module module-null-sink sink_name=ci_out rate=48000 channels=2",
    };
    if (!pipewire) config.push_back("load-module module-sine sink=ci_out frequency=400");
    if (options.sine_source) {
      config.push_back(
          "load-module module-sine-source source_name=ci_mic rate=48000 frequency=600");
    } else {
      config.push_back("load-module module-null-sink sink_name=ci_micfeed rate=48000 channels=1");
      if (!pipewire) config.push_back("load-module module-sine sink=ci_micfeed frequency=600");
      config.push_back(
          "load-module module-remap-source source_name=ci_mic master=ci_micfeed.monitor "
          "channels=1");
    }
    config.push_back("set-default-sink ci_out");
    config.push_back("set-default-source ci_mic");
    server.emplace(config);
    if (!server->running()) {
      result.error = pipewire ? "could not start a sound server (PipeWire session)"
                              : "could not start a sound server (pulseaudio)";
      return result;
    }
    server_pid.store(server->pid());
    if (pipewire) {
      players.push_back(tone_player("ci_out", kSystemHz));
      players.push_back(tone_player("ci_micfeed", kMicrophoneHz));
    }
  }
  const SoundServerProcesses sound_server(options.running ? running_server_process()
                                                          : server->pid());
  result.server_names = sound_server.names();
  result.server_processes = sound_server.process_names();

  // Warm: silence played at 20 ms latency keeps the output sink (and the microphone's feed
  // sink) rendering in short blocks, as a desktop that plays something does.
  std::vector<pid_t> warm_players;
  if (options.warm) {
    std::vector<std::string> sinks = {options.running ? tones->sink : "ci_out"};
    if (!options.sine_source)
      sinks.push_back(options.running ? "continuity_micfeed" : "ci_micfeed");
    for (const std::string& sink : sinks) {
      const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
      warm_players.push_back(
          spawn({"pacat", "--playback", "--latency-msec=20", "--raw", "--format=s16le",
                 "--rate=48000", "--channels=1", "--client-name=continuity-warm", "-d", sink},
                zero, -1));
      close(zero);
    }
  }
  // The server settles. A null sink that nobody asks for a low latency renders in blocks of
  // up to 2 s, and a new latency takes effect only once the current block is done: the warm
  // players get longer than that.
  std::this_thread::sleep_for(options.warm ? 3s : 1s);
  const std::vector<std::unique_ptr<testing::TonePlayer>>* tone_players[] = {
      &players, tones ? &tones->players : nullptr};
  for (const auto* list : tone_players) {
    if (list == nullptr) continue;
    for (const auto& player : *list) {
      if (!player->error().empty()) {
        result.error = "a tone player failed: " + player->error();
        return result;
      }
    }
  }
  std::vector<pid_t> busy;
  if (options.load) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < 2 * cores; ++i)
      busy.push_back(spawn_busy());
    std::this_thread::sleep_for(500ms);
  }
  auto end_helpers = [&] {
    for (pid_t pid : busy)
      end_child(pid);
    for (pid_t pid : warm_players)
      end_child(pid);
  };

  // The baseline: the tones play, nothing records.
  {
    const ServerMeter meter(sound_server);
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    result.server_baseline = meter.percent();
  }

  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  QueueWatch watch;  // guarded by the Mixer's lock
  std::atomic<bool> observing{true};
  std::atomic<bool> observer_priority{false};
  std::thread observer([&] {
    observer_priority.store(raise_priority());
    while (observing.load()) {
      {
        auto m = mixer->lock();
        watch.account(*m, Clock::now());
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<std::string> statuses;
  std::mutex status_mu;
  auto status = std::make_shared<std::function<void(std::string)>>([&](std::string text) {
    std::lock_guard lock(status_mu);
    statuses.push_back(std::move(text));
  });

  // The capture period: from the start of the capture to the last pull.
  const ServerMeter capture_meter(sound_server);
  const double pull_cpu_before = thread_cpu_seconds();
  // The recording's clock starts as the sources are opened, as in the engine.
  const Clock::time_point t0 = Clock::now();
  auto started = (*capture::factory())(mixer, status);
  std::vector<float> mix;
  if (started && started->second.size() == 2) {
    for (;;) {
      std::this_thread::sleep_for(kCycle);
      const Clock::time_point now = Clock::now();
      const auto ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
      const uint64_t target = (ms > kLagMs ? ms - kLagMs : 0) * 16;
      {
        auto m = mixer->lock();
        watch.account(*m, now);
        std::vector<float> part = m->pull_until(target);
        m->labels.clear();
        watch.account(*m, now);  // what the pull took is not a delivery
        mix.insert(mix.end(), part.begin(), part.end());
      }
      if (ms >= static_cast<uint64_t>(options.seconds) * 1000) break;
    }
    const double capture_cpu =
        thread_cpu_seconds() - pull_cpu_before + process_cpu_seconds(getpid(), "lumarelle-audio");
    result.server_capture = capture_meter.percent();
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result.capture_cpu_percent = capture_cpu * 100.0 / result.seconds;
    // The stop: release the streams, then mix out what is left.
    started->first = CaptureHandle();
    {
      auto m = mixer->lock();
      watch.account(*m, Clock::now());
      std::vector<float> rest = m->drain();
      mix.insert(mix.end(), rest.begin(), rest.end());
    }
    result.ok = true;
  } else {
    result.error =
        started ? "capture started only: " +
                      (started->second.empty() ? std::string("nothing") : started->second.front())
                : "capture did not start: " + started.error();
    if (started) started->first = CaptureHandle();
  }
  observing.store(false);
  observer.join();
  if (!statuses.empty()) {
    std::lock_guard lock(status_mu);
    for (const std::string& s : statuses)
      std::fprintf(stderr, "  capture status: %s\n", s.c_str());
  }
  if (!result.ok) {
    end_helpers();
    server_pid.store(0);
    return result;
  }

  // The reference period, once the sinks are back to what nobody recording asks of them.
  std::optional<Reference> references[2];
  Clock::time_point reference_t0;
  if (options.reference) {
    std::this_thread::sleep_for(3s);
    const ServerMeter meter(sound_server);
    reference_t0 = Clock::now();
    references[0].emplace(system_device);
    references[1].emplace(microphone_device);
    std::this_thread::sleep_until(reference_t0 + std::chrono::seconds(options.seconds));
    double reference_cpu = 0.0;
    for (auto& r : references)
      reference_cpu += r->cpu_seconds();
    result.server_reference = meter.percent();
    const double seconds = std::chrono::duration<double>(Clock::now() - reference_t0).count();
    result.reference_cpu_percent = reference_cpu * 100.0 / seconds;
    for (auto& r : references)
      r->stop();
  }
  end_helpers();
  result.priority = observer_priority.load() &&
                    (!references[0] || (references[0]->priority && references[1]->priority));
  server_pid.store(0);

  // The analysis, after the measured periods.
  result.capture[0] = {analyse(mix, kSystemHz), delays(watch.arrivals[0], t0)};
  result.capture[1] = {analyse(mix, kMicrophoneHz), delays(watch.arrivals[1], t0)};
  for (size_t i = 0; i < 2; ++i) {
    if (!references[i] || references[i]->arrivals.empty()) continue;
    result.reference[i] = {analyse(references[i]->audio, i == 0 ? kSystemHz : kMicrophoneHz),
                           delays(references[i]->arrivals, references[i]->started)};
    // A file starts with the first sample delivered; the silence at the start counts from the
    // period's start. The span between it and the first delivered sample is silence too.
    const Arrival& first = references[i]->arrivals.front();
    const double undelivered_ms =
        std::chrono::duration<double, std::milli>(first.at - reference_t0).count() -
        static_cast<double>(first.position) * 1000.0 / kRate;
    result.reference[i].tone.start_ms += std::max(0.0, undelivered_ms);
  }
  return result;
}

// ---- report --------------------------------------------------------------------------------

void print_header() {
  std::printf("  %-19s %6s %6s %8s %6s %7s %5s %7s %6s %6s %6s %6s\n", "stream", "first", "start",
              "inserted", "total", "longest", "phase", "delay", "p99", "max", "blocks", "level");
  std::printf("  %-19s %6s %6s %8s %6s %7s %5s %7s %6s %6s %6s %6s\n", "", "block", "silence",
              "silences", "ms", "ms", "jumps", "p50 ms", "ms", "ms", "", "");
}

void print_row(const char* name, const StreamResult& s) {
  std::printf("  %-19s %6.0f %6.0f %8d %6.0f %7.0f %5d %7.1f %6.1f %6.1f %6zu %6.3f\n", name,
              s.delay.first, s.tone.start_ms, s.tone.silences, s.tone.silence_total_ms,
              s.tone.longest_ms, s.tone.phase_jumps, s.delay.p50, s.delay.p99, s.delay.max,
              s.delay.blocks, s.tone.level);
}

void print_events(const char* name, const StreamResult& s) {
  for (const std::string& e : s.tone.events)
    std::printf("    %s: %s\n", name, e.c_str());
}

void print_run(const Options& options, int index, const RunResult& r) {
  std::printf("run %d/%d: %.1f s\n", index + 1, options.runs, r.seconds);
  if (!r.ok) {
    std::printf("  failed: %s\n", r.error.c_str());
    return;
  }
  print_header();
  print_row("capture system", r.capture[0]);
  print_row("capture microphone", r.capture[1]);
  if (options.reference) {
    print_row("parec system", r.reference[0]);
    print_row("parec microphone", r.reference[1]);
  }
  if (options.events) {
    print_events("capture system", r.capture[0]);
    print_events("capture microphone", r.capture[1]);
    print_events("parec system", r.reference[0]);
    print_events("parec microphone", r.reference[1]);
  }
  std::printf("  CPU, %% of one core: capture (2 streams) %.2f", r.capture_cpu_percent);
  if (options.reference) std::printf(", parec (2 processes) %.2f", r.reference_cpu_percent);
  std::printf("\n");
  if (!r.server_baseline || !r.server_capture) {
    std::printf("  sound server: %s, its CPU not measured\n",
                r.server_names.empty() ? "not found" : r.server_names.c_str());
  } else {
    // Per process, when there are several: "+1.20: pipewire-pulse +0.80, pipewire +0.40, ...".
    auto by_process = [&](const std::optional<std::vector<double>>& period) {
      const auto each = RunResult::increment(period, r.server_baseline);
      std::string text;
      if (!each || each->size() < 2) return text;
      for (size_t i = 0; i < each->size(); ++i) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %+.2f", i == 0 ? ": " : ", ",
                      r.server_processes[i].c_str(), (*each)[i]);
        text += part;
      }
      return text;
    };
    std::printf(
        "  sound server (%s), %% of one core: baseline %.2f; with the capture %.2f (%+.2f%s)",
        r.server_names.c_str(), *RunResult::total(r.server_baseline),
        *RunResult::total(r.server_capture), *r.capture_increment(),
        by_process(r.server_capture).c_str());
    if (r.reference_increment())
      std::printf("; with parec %.2f (%+.2f%s)", *RunResult::total(r.server_reference),
                  *r.reference_increment(), by_process(r.server_reference).c_str());
    std::printf("\n  whole cost, %% of one core: capture %.2f + server %.2f = %.2f",
                r.capture_cpu_percent, *r.capture_increment(),
                r.capture_cpu_percent + *r.capture_increment());
    if (r.reference_increment())
      std::printf("; parec %.2f + server %.2f = %.2f", r.reference_cpu_percent,
                  *r.reference_increment(), r.reference_cpu_percent + *r.reference_increment());
    std::printf("\n");
  }
  std::fflush(stdout);
}

void print_summary(const Options& options, const std::vector<RunResult>& runs) {
  struct Sum {
    int silences = 0, jumps = 0, runs_with_silence = 0;
    double total_ms = 0, longest_ms = 0, start_max = 0, p99_max = 0, max_max = 0;
    void add(const StreamResult& s) {
      silences += s.tone.silences;
      jumps += s.tone.phase_jumps;
      runs_with_silence += s.tone.silences > 0 ? 1 : 0;
      total_ms += s.tone.silence_total_ms;
      longest_ms = std::max(longest_ms, s.tone.longest_ms);
      start_max = std::max(start_max, s.tone.start_ms);
      p99_max = std::max(p99_max, s.delay.p99);
      max_max = std::max(max_max, s.delay.max);
    }
  };
  // A cost figure over the runs: mean, least and most.
  struct Spread {
    double sum = 0, least = 0, most = 0;
    int n = 0;
    void add(double x) {
      least = n == 0 ? x : std::min(least, x);
      most = n == 0 ? x : std::max(most, x);
      sum += x;
      ++n;
    }
    void print(const char* name) const {
      if (n == 0) return;
      std::printf(" %s %.2f (%.2f–%.2f)", name, sum / n, least, most);
    }
  };
  Sum sums[4];
  Spread capture_cpu, reference_cpu, server_baseline, capture_increment, reference_increment,
      capture_total, reference_total;
  // Per server process, when there are several: the mean increments.
  std::vector<std::string> processes;
  std::vector<Spread> capture_each, reference_each;
  int ok = 0;
  for (const RunResult& r : runs) {
    if (!r.ok) continue;
    ++ok;
    if (r.server_processes.size() > 1 && processes.empty()) {
      processes = r.server_processes;
      capture_each.resize(processes.size());
      reference_each.resize(processes.size());
    }
    if (r.server_processes == processes) {
      if (const auto each = RunResult::increment(r.server_capture, r.server_baseline))
        for (size_t i = 0; i < each->size(); ++i)
          capture_each[i].add((*each)[i]);
      if (const auto each = RunResult::increment(r.server_reference, r.server_baseline))
        for (size_t i = 0; i < each->size(); ++i)
          reference_each[i].add((*each)[i]);
    }
    for (int i = 0; i < 2; ++i) {
      sums[i].add(r.capture[i]);
      sums[2 + i].add(r.reference[i]);
    }
    capture_cpu.add(r.capture_cpu_percent);
    if (options.reference) reference_cpu.add(r.reference_cpu_percent);
    if (const auto b = RunResult::total(r.server_baseline)) server_baseline.add(*b);
    if (const auto i = r.capture_increment()) {
      capture_increment.add(*i);
      capture_total.add(r.capture_cpu_percent + *i);
    }
    if (const auto i = r.reference_increment()) {
      reference_increment.add(*i);
      reference_total.add(r.reference_cpu_percent + *i);
    }
  }
  std::printf("summary: %d of %d runs completed, %d s each, %s, %s\n", ok,
              static_cast<int>(runs.size()), options.seconds, options.warm ? "warm" : "cold",
              options.load ? "cores loaded twice over" : "idle");
  if (ok == 0) return;
  std::printf("  %-19s %7s %8s %7s %6s %7s %6s %7s %6s\n", "stream", "start", "silences", "in runs",
              "total", "longest", "phase", "p99 max", "max");
  std::printf("  %-19s %7s %8s %7s %6s %7s %6s %7s %6s\n", "", "max ms", "", "", "ms", "ms",
              "jumps", "ms", "ms");
  const char* names[4] = {"capture system", "capture microphone", "parec system",
                          "parec microphone"};
  for (int i = 0; i < (options.reference ? 4 : 2); ++i) {
    std::printf("  %-19s %7.0f %8d %7d %6.0f %7.0f %6d %7.1f %6.1f\n", names[i], sums[i].start_max,
                sums[i].silences, sums[i].runs_with_silence, sums[i].total_ms, sums[i].longest_ms,
                sums[i].jumps, sums[i].p99_max, sums[i].max_max);
  }
  std::printf("  capture CPU: mean %.2f %%, max %.2f %% of one core", capture_cpu.sum / ok,
              capture_cpu.most);
  if (options.reference) std::printf("; parec: mean %.2f %%", reference_cpu.sum / ok);
  std::printf("\n");
  if (server_baseline.n == 0) return;
  std::printf("  %% of one core, mean (least–most):\n   ");
  server_baseline.print("sound server at baseline");
  std::printf("\n    capture:");
  capture_cpu.print("own");
  capture_increment.print("+ server");
  capture_total.print("= whole");
  if (reference_increment.n > 0) {
    std::printf("\n    parec:  ");
    reference_cpu.print("own");
    reference_increment.print("+ server");
    reference_total.print("= whole");
  }
  std::printf("\n");
  for (size_t i = 0; i < processes.size(); ++i) {
    std::printf("    server's increment, %s:", processes[i].c_str());
    capture_each[i].print("capture");
    reference_each[i].print("parec");
    std::printf("\n");
  }
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--seconds N] [--runs R] [--load] [--cold|--warm] [--running] "
               "[--no-reference] [--sine-source] [--events]\n"
               "  --seconds N     length of each period: the baseline, the recording and the "
               "reference's\n"
               "                  (default 60)\n"
               "  --runs R        runs, each on a fresh sound server (default 1)\n"
               "  --load          run 2 busy processes per core during each run\n"
               "  --cold          nothing drives the output at a low latency (the default)\n"
               "  --warm          silent 20 ms latency players on the output (and the "
               "microphone's feed)\n"
               "                  from before the baseline\n"
               "  --running       use the server PULSE_SERVER (or the session) names, loading "
               "the tones into it,\n"
               "                  instead of starting one per run\n"
               "  --no-reference  no parec recorders after the capture\n"
               "  --sine-source   the microphone is module-sine-source (2 s blocks, ahead of "
               "time)\n"
               "  --events        list where each silence and phase jump is\n",
               program);
  return 2;
}

extern "C" void on_signal(int) {
  if (const int pid = server_pid.load(); pid > 0) kill(pid, SIGKILL);
  _exit(130);
}

}  // namespace
}  // namespace lumarelle

int main(int argc, char** argv) {
  using namespace lumarelle;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int& into) {
      if (i + 1 >= argc) return false;
      into = std::atoi(argv[++i]);
      return into > 0;
    };
    if (a == "--seconds") {
      if (!number(options.seconds)) return usage(argv[0]);
    } else if (a == "--runs") {
      if (!number(options.runs)) return usage(argv[0]);
    } else if (a == "--load") {
      options.load = true;
    } else if (a == "--cold") {
      options.warm = false;
    } else if (a == "--warm") {
      options.warm = true;
    } else if (a == "--running") {
      options.running = true;
    } else if (a == "--no-reference") {
      options.reference = false;
    } else if (a == "--events") {
      options.events = true;
    } else if (a == "--sine-source") {
      options.sine_source = true;
    } else {
      return usage(argv[0]);
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  std::printf(
      "continuity: %d run(s) of %d s, %s start, %s, tones 400 Hz (system) and 600 Hz "
      "(microphone)%s\n",
      options.runs, options.seconds, options.warm ? "warm" : "cold",
      options.load ? "cores loaded (2 busy processes per core)" : "idle machine",
      options.reference ? ", reference parec --latency-msec=50" : "");
  std::printf("  periods of %d s each: baseline (tones only), capture%s; sound server: %s\n",
              options.seconds, options.reference ? ", parec" : "",
              options.running          ? "running"
              : testing::on_pipewire() ? "private PipeWire session"
                                       : "private PulseAudio");
  std::vector<RunResult> runs;
  bool priority = true;
  for (int i = 0; i < options.runs; ++i) {
    runs.push_back(run_once(options));
    priority = priority && runs.back().priority;
    print_run(options, i, runs.back());
  }
  print_summary(options, runs);
  if (!priority) {
    std::printf("  note: the measuring threads ran without real-time priority\n");
  }
  bool all_ok = true;
  for (const RunResult& r : runs)
    all_ok = all_ok && r.ok;
  return all_ok ? 0 : 1;
}
