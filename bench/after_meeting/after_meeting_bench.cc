// The upload after the meeting, end to end: 1,037 queued 6-second chunks (190 MiB) of a
// meeting that the server has ended are merged and uploaded over tus to a local @tus/server
// (tests/servers/tus_server.mjs on 127.0.0.1).
//
//   BM_AfterMeetingEngine: the engine's own path. The queue holds the chunks and a "meta.json"
//     marked ended; a fresh process creates the Engine, sets a token, calls resume_pending and
//     waits until the drain has removed the meeting's directory.
//   BM_AfterMeetingMergeAndTus: the same work without the engine: Queue::merge_pending, then
//     TusClient::upload of each merged file and Queue::remove_merged.
//
// Each measurement runs in a fresh process (this program run again with --child), so that its
// peak resident size (getrusage ru_maxrss) is the after-meeting path's own. Reported: wall
// time (manual time), rss_start_MiB (the process before the work), rss_peak_MiB, and the bytes
// the server holds afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "engine/engine.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "queue/atomic_file.h"
#include "queue/queue.h"
#include "support/node_server.h"
#include "tus/tus_client.h"

namespace {

using namespace std::chrono_literals;
using lumarelle::Queue;

constexpr uint64_t kChunks = 1037;
constexpr size_t kChunkSamples = 96'000;                             // 6 seconds at 16000 Hz
constexpr uint64_t kMergedBytes = 44 + 2 * kChunkSamples * kChunks;  // 199,104,044
const char* const kMeeting = "bench-meeting";

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The chunks the capture thread would have left, with a "meta.json" that says the server has
// ended the meeting.
void prepare_queue(const std::filesystem::path& root, const std::string& api) {
  const auto dir = root / kMeeting;
  std::filesystem::create_directories(dir);
  std::vector<int16_t> samples(kChunkSamples);
  for (uint64_t i = 0; i < kChunks; ++i) {
    for (size_t n = 0; n < samples.size(); ++n)
      samples[n] = static_cast<int16_t>((i * 131 + n * 7) % 65536 - 32768);
    const auto bytes = lumarelle::audio::encode_wav(samples);
    char name[32];
    std::snprintf(name, sizeof name, "%012llu.wav", static_cast<unsigned long long>(i * 6000));
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  const std::string meta = "{\"apiUrl\":\"" + api + "\",\"ended\":true}";
  FILE* f = std::fopen((dir / "meta.json").c_str(), "wb");
  std::fwrite(meta.data(), 1, meta.size(), f);
  std::fclose(f);
  ::sync();
}

// ---- The child: one after-meeting upload, timed ------------------------------------------

class NullSink : public lumarelle::EventSink {
 public:
  void status(const lumarelle::Status&) override {}
  void error(const std::string& message) override {
    std::fprintf(stderr, "after_meeting: %s\n", message.c_str());
  }
};

lumarelle::CaptureFactory no_capture() {
  using Answer = lumarelle::Result<std::pair<lumarelle::CaptureHandle, std::vector<std::string>>>;
  return std::make_shared<std::function<Answer(lumarelle::SharedMixer, lumarelle::StatusCallback)>>(
      [](lumarelle::SharedMixer, lumarelle::StatusCallback) -> Answer {
        return lumarelle::Err("no capture in this benchmark");
      });
}

bool run_engine(const std::filesystem::path& root) {
  auto rt = lumarelle::runtime::Runtime::create(2, 2);
  auto engine = lumarelle::Engine::create(Queue(root), rt, std::make_shared<NullSink>(),
                                          no_capture(), lumarelle::EngineConfig{});
  engine->set_token("bench-token");
  engine->resume_pending();
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  while (std::filesystem::exists(root / kMeeting)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

lumarelle::runtime::Task<bool> upload_all(std::shared_ptr<lumarelle::http::Client> http,
                                          Queue queue, std::string api) {
  auto merged = queue.merge_pending(kMeeting, lumarelle::EngineConfig{}.max_merge_bytes);
  if (!merged) co_return false;
  auto client = lumarelle::TusClient::make(http, api + "/v1/uploads", "bench-token");
  if (!client) co_return false;
  for (const lumarelle::PendingMerged& file : *merged) {
    const std::string offset = std::to_string(file.offset_ms);
    std::vector<std::pair<std::string, std::string>> metadata = {
        {"meetingId", kMeeting},
        {"offsetMs", offset},
        {"filename", std::string("lumarelle-") + kMeeting + "-" + offset + ".wav"},
        {"filetype", "audio/wav"},
    };
    auto on_created = [queue, record = file](const std::string& location) {
      (void)queue.save_tus_state(record, location);
    };
    auto uploaded =
        co_await client->upload(file.path, metadata, file.state.location, 4, on_created);
    if (!uploaded) co_return false;
    queue.remove_merged(file);
  }
  co_return true;
}

bool run_direct(const std::filesystem::path& root, const std::string& api) {
  auto rt = lumarelle::runtime::Runtime::create(2, 2);
  auto http = lumarelle::http::Client::create();
  return rt->block_on(upload_all(http, Queue(root), api));
}

// --child <engine|direct> <queue root> <api>: prints "<seconds> <rss start KiB> <rss peak KiB>".
int child_main(const std::string& mode, const std::filesystem::path& root, const std::string& api) {
  const long rss_start = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = mode == "engine" ? run_engine(root) : run_direct(root, api);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.6f %ld %ld\n", ok ? "ok" : "failed", seconds, rss_start, max_rss_kib());
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

// ---- The parent -----------------------------------------------------------------------------

struct Figures {
  bool ok = false;
  double seconds = 0;
  double rss_start_mib = 0;
  double rss_peak_mib = 0;
};

Figures run_child(const std::string& mode, const std::filesystem::path& root,
                  const std::string& api) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "after_meeting_bench", "--child", mode.c_str(), root.c_str(),
            api.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Figures f;
  char word[16] = {};
  long start_kib = 0, peak_kib = 0;
  if (std::sscanf(out.c_str(), "%15s %lf %ld %ld", word, &f.seconds, &start_kib, &peak_kib) == 4) {
    f.ok = std::strcmp(word, "ok") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.rss_start_mib = start_kib / 1024.0;
    f.rss_peak_mib = peak_kib / 1024.0;
  }
  return f;
}

// The bytes of the completed uploads in the tus server's directory.
uint64_t uploaded_bytes(const std::filesystem::path& tus_dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(tus_dir))
    if (e.is_regular_file() && e.path().extension() != ".json") total += e.file_size();
  return total;
}

void after_meeting(benchmark::State& state, const std::string& mode) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("after-meeting-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    std::filesystem::remove_all(base);
    const auto root = base / "pending";
    const auto tus_dir = base / "tus";
    std::filesystem::create_directories(tus_dir);
    lumarelle::testing::NodeServer server("tus_server.mjs", {tus_dir.string()});
    if (server.port() == 0) {
      state.SkipWithError("the tus server did not start");
      break;
    }
    prepare_queue(root, server.base_url());
    const Figures f = run_child(mode, root, server.base_url());
    const uint64_t held = uploaded_bytes(tus_dir);
    server.stop();
    std::filesystem::remove_all(base);
    if (!f.ok || held != kMergedBytes) {
      state.SkipWithError(
          ("after-meeting upload failed; server holds " + std::to_string(held) + " bytes").c_str());
      break;
    }
    state.SetIterationTime(f.seconds);
    state.counters["uploaded_MiB"] = static_cast<double>(held) / (1 << 20);
    state.counters["rss_start_MiB"] = f.rss_start_mib;
    state.counters["rss_peak_MiB"] = f.rss_peak_mib;
    state.counters["MiB_per_s"] = static_cast<double>(held) / (1 << 20) / f.seconds;
  }
}

void BM_AfterMeetingEngine(benchmark::State& state) {
  after_meeting(state, "engine");
}
BENCHMARK(BM_AfterMeetingEngine)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AfterMeetingMergeAndTus(benchmark::State& state) {
  after_meeting(state, "direct");
}
BENCHMARK(BM_AfterMeetingMergeAndTus)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return child_main(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
