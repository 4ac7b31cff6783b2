// What capture costs while it runs.
//
// BM_CaptureOnSoundServer: both sources captured from a private PulseAudio server through the
// real device layer into the Mixer, with a pull every 250 ms as the recording's capture thread
// does; the sinks are fed by pacat child processes (their CPU, and the server's, is not this
// process's). Reports the process's CPU time per second of audio captured.
//
// BM_DataCallback: the data callback alone (conversion, downmix, resampling, append) for one
// 48000 Hz stereo stream, through the scripted device layer; CPU time per second of audio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/device_input.h"
#include "capture/pulse_support.h"
#include "capture/scripted_audio.h"
#include "mixer/mixer.h"

extern char** environ;

namespace lumarelle {
namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User + system CPU time of another process, from /proc/<pid>/stat.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `pacat` playing noise to `sink` until killed.
pid_t play_noise(const std::string& sink, int channels) {
  std::string command =
      "exec pacat --playback --latency-msec=20 -d " + sink +
      " --raw --rate=48000 --format=s16le --channels=" + std::to_string(channels) +
      " </dev/urandom";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return 0;
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

void BM_CaptureOnSoundServer(benchmark::State& state) {
  testing::PrivateSoundServer server(testing::standard_config());
  if (!server.running()) {
    state.SkipWithError("could not start a sound server");
    return;
  }
  pid_t system_player = play_noise("ci_out", 2);
  pid_t mic_player = play_noise("ci_micfeed", 1);
  // The server's own cost with the players alone, to compare with its cost while recording.
  std::this_thread::sleep_for(1s);
  const double idle_before = process_cpu_seconds(server.pid());
  std::this_thread::sleep_for(5s);
  const double idle_server_percent =
      (process_cpu_seconds(server.pid()) - idle_before) * 100.0 / 5.0;
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  auto status = std::make_shared<std::function<void(std::string)>>([](std::string) {});
  auto started = (*capture::factory())(mixer, status);
  if (!started || started->second.size() != 2) {
    state.SkipWithError("capture did not start both sources");
    stop(system_player);
    stop(mic_player);
    return;
  }
  auto pull = [&] {
    auto m = mixer->lock();
    auto mix = m->pull_until(m->produced() + m->buffered());
    m->labels.clear();
    return mix.size();
  };
  // Let both streams settle into steady delivery.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(250ms);
    pull();
  }

  double cpu = 0.0;
  double audio = 0.0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double server_before = process_cpu_seconds(server.pid());
  for (auto _ : state) {
    double cpu_before = cpu_seconds();
    size_t samples = 0;
    for (int i = 0; i < 40; ++i) {  // 10 s of capture
      std::this_thread::sleep_for(250ms);
      samples += pull();
    }
    cpu += cpu_seconds() - cpu_before;
    audio += static_cast<double>(samples) / 16000.0;
  }
  const double server_cpu = process_cpu_seconds(server.pid()) - server_before;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Voluntary context switches: how often this process's threads went to sleep and woke.
  state.counters["wakeups_per_s"] =
      audio > 0 ? static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / audio : 0.0;
  state.counters["server_cpu_percent"] = audio > 0 ? server_cpu * 100.0 / audio : 0.0;
  state.counters["server_idle_cpu_percent"] = idle_server_percent;
  state.counters["audio_s"] = audio;
  state.counters["cpu_ms_per_audio_s"] = audio > 0 ? cpu * 1000.0 / audio : 0.0;
  state.counters["cpu_percent"] = audio > 0 ? cpu * 100.0 / audio : 0.0;

  { CaptureHandle release = std::move(started->first); }
  stop(system_player);
  stop(mic_player);
}
BENCHMARK(BM_CaptureOnSoundServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class T>
void BM_DataCallback(benchmark::State& state) {
  constexpr uint32_t kRate = 48000;
  constexpr uint16_t kChannels = 2;
  constexpr size_t kFrames = 480;  // 10 ms blocks
  testing::ScriptedHost host;
  host.set_output(testing::working_device("speakers", kChannels, kRate,
                                          audio_device::SampleTypeOf<T>::kFormat));
  auto mixer = std::make_shared<Guarded<Mixer>>(std::in_place, 2);
  auto status = std::make_shared<std::function<void(std::string)>>([](std::string) {});
  auto device = host.default_output_device();
  auto stream = capture::device_input::open(*device, *device->default_output_config(), mixer, 0,
                                            "system audio", status,
                                            capture::device_input::Timeline{});
  auto scripted = host.stream_on("speakers");
  std::vector<T> block(kFrames * kChannels);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<T>(i % 100);
  size_t blocks = 0;
  for (auto _ : state) {
    scripted->deliver(std::span<const T>(block));
    if (++blocks % 25 == 0) {  // what a pull every 250 ms takes out
      state.PauseTiming();
      auto m = mixer->lock();
      m->pull_until(m->produced() + m->buffered());
      m->labels.clear();
      state.ResumeTiming();
    }
  }
  // 100 blocks are one second of audio.
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DataCallback<int16_t>)->Name("BM_DataCallback/i16_48k_stereo");
BENCHMARK(BM_DataCallback<float>)->Name("BM_DataCallback/f32_48k_stereo");

}  // namespace
}  // namespace lumarelle

BENCHMARK_MAIN();
