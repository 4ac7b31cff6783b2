// Queue benchmarks: counting a long offline backlog and merging the largest merged file.
//
//   pending_total over 6,000 queued 6-second chunks (10 hours offline), against counting
//   through the full listings (which read every labels file);
//   one merge of 1,037 chunks into one 190 MiB file, with the peak memory it adds, against
//   joining the whole group in memory first.
//
// Each merge runs in a child process of its own, so that its peak resident size
// (getrusage ru_maxrss) is its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/file_reader.h"
#include "queue/queue.h"

namespace {

using lumarelle::Queue;

constexpr uint64_t kEngineCap = 199'229'440;
constexpr size_t kChunkSamples = 96'000;  // 6 seconds

std::filesystem::path scratch_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("queue-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A 6-second chunk file with labels, the way the capture thread leaves them. Written without
// a flush: only the queue's own operations are measured.
void write_chunk(const std::filesystem::path& dir, uint64_t index, bool sparse) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "%012llu", static_cast<unsigned long long>(index * 6000));
  const std::string labels(60, "-smb"[index % 4]);
  FILE* src = std::fopen((dir / (std::string(stem) + ".src")).c_str(), "wb");
  std::fwrite(labels.data(), 1, labels.size(), src);
  std::fclose(src);
  const auto wav_path = dir / (std::string(stem) + ".wav");
  if (sparse) {  // counting looks at names only: the size is right, the blocks are not there
    const int fd = ::open(wav_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (::ftruncate(fd, 44 + 2 * kChunkSamples) != 0) std::abort();
    ::close(fd);
    return;
  }
  std::vector<int16_t> samples(kChunkSamples);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>((index * 131 + i * 7) % 65536 - 32768);
  const auto bytes = lumarelle::audio::encode_wav(samples);
  FILE* wav = std::fopen(wav_path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), wav);
  std::fclose(wav);
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- Counting --------------------------------------------------------------------------

struct Backlog {
  std::filesystem::path root;
  Backlog() : root(scratch_dir("count")) {
    const auto dir = root / "meeting-1";
    std::filesystem::create_directories(dir);
    for (uint64_t i = 0; i < 6000; ++i)
      write_chunk(dir, i, /*sparse=*/true);
    std::FILE* meta = std::fopen((dir / "meta.json").c_str(), "wb");
    std::fputs(R"({"apiUrl":"https://api.example","ended":false})", meta);
    std::fclose(meta);
  }
  ~Backlog() { std::filesystem::remove_all(root); }
};

Backlog& backlog() {
  static Backlog b;
  return b;
}

void BM_PendingTotal6000Chunks(benchmark::State& state) {
  const Queue queue(backlog().root);
  for (auto _ : state) {
    const uint64_t total = queue.pending_total();
    if (total != 6000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PendingTotal6000Chunks)->Unit(benchmark::kMillisecond);

// The same count through the full listings, which read every labels and state file.
void BM_CountThroughListings6000Chunks(benchmark::State& state) {
  const Queue queue(backlog().root);
  for (auto _ : state) {
    uint64_t total = 0;
    for (const auto& id : queue.meetings())
      total += queue.chunks(id).size() + queue.merged(id).size();
    if (total != 6000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_CountThroughListings6000Chunks)->Unit(benchmark::kMillisecond);

// ---- Merging ---------------------------------------------------------------------------

// Joins the whole group in memory and writes it in one piece: decoded samples of every chunk,
// then the encoded file beside them.
bool merge_in_memory(const Queue& queue, const std::string& id) {
  std::vector<int16_t> all;
  const auto chunks = queue.chunks(id);
  for (const auto& chunk : chunks) {
    auto bytes = lumarelle::queue::read_file(chunk.path, lumarelle::audio::MAX_WAV_BYTES);
    if (!bytes) return false;
    auto samples = lumarelle::audio::decode_wav(*bytes);
    if (!samples) return false;
    all.insert(all.end(), samples->begin(), samples->end());
  }
  const auto target = queue.root() / id / "tus-000000000000.wav";
  if (!lumarelle::queue::write_atomic(target, lumarelle::audio::encode_wav(all))) return false;
  for (const auto& chunk : chunks)
    queue.remove(chunk);
  return true;
}

struct MergeFigures {
  double seconds = 0;
  double rss_before_mib = 0;
  double rss_peak_mib = 0;
  uint64_t merged_bytes = 0;
};

// Prepares 1,037 chunks, then merges them in a fresh child process and reports its figures.
MergeFigures run_merge(bool progressive) {
  const auto root = scratch_dir(progressive ? "merge" : "merge-in-memory");
  const std::string id = "meeting-1";
  std::filesystem::create_directories(root / id);
  for (uint64_t i = 0; i < 1037; ++i)
    write_chunk(root / id, i, /*sparse=*/false);
  ::sync();

  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Queue queue(root);
    MergeFigures f;
    f.rss_before_mib = max_rss_kib() / 1024.0;
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (progressive) {
      const auto merged = queue.merge_pending(id, kEngineCap);
      ok = merged && merged->size() == 1;
    } else {
      ok = merge_in_memory(queue, id);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.rss_peak_mib = max_rss_kib() / 1024.0;
    f.merged_bytes = std::filesystem::file_size(root / id / "tus-000000000000.wav");
    if (!ok) f.merged_bytes = 0;
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  MergeFigures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.merged_bytes = 0;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
  return f;
}

void merge_benchmark(benchmark::State& state, bool progressive) {
  for (auto _ : state) {
    const MergeFigures f = run_merge(progressive);
    if (f.merged_bytes != 199'104'044) state.SkipWithError("unexpected merged file");
    state.SetIterationTime(f.seconds);
    state.counters["merged_MiB"] = static_cast<double>(f.merged_bytes) / (1 << 20);
    state.counters["rss_before_MiB"] = f.rss_before_mib;
    state.counters["rss_peak_MiB"] = f.rss_peak_mib;
    state.counters["rss_added_MiB"] = f.rss_peak_mib - f.rss_before_mib;
  }
}

void BM_Merge1037Chunks(benchmark::State& state) {
  merge_benchmark(state, true);
}
BENCHMARK(BM_Merge1037Chunks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Merge1037ChunksWholeInMemory(benchmark::State& state) {
  merge_benchmark(state, false);
}
BENCHMARK(BM_Merge1037ChunksWholeInMemory)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
