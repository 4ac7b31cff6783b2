// The reliability suite's test driver: runs the real engine with the deterministic fake
// capture device against the fault-injecting API stand-in of reliability_harness.mjs, and
// records durably what it did, so that the harness can kill it (SIGKILL) at any moment,
// restart it over the same queue, and in the end tell for every meeting which audio must be
// on the server.
//
//   reliability_driver record --queue DIR --api URL --log FILE --run N --seed S
//                             [--meetings K] [--min-ms A] [--max-ms B] [--chunk-ms C]
//                             [--restart-meeting ID --restart-offset MS] [--fail-capture 1]
//       Resumes what the queue holds, then records K meetings one after the other, each for
//       a random time between A and B ms (or until the server ends it with 409), then keeps
//       draining until the queue is empty. The first meeting may be a given one (recorded
//       again at a given offset); with --fail-capture every start fails to open the device.
//   reliability_driver drain --queue DIR --api URL --log FILE --run N [--limit-s T]
//       Resumes what the queue holds and exits 0 once nothing is queued any more (exit 3
//       when the limit passes first, listing what is left).
//   reliability_driver fake-samples
//       Prints a few values of the fake device's sequence, so that the harness can check its
//       own copy of the formula.
//
// The log (appended, each line flushed to disk with fdatasync before the driver goes on):
//   run <n> <mode> <pid>
//   segment <meeting> <start offset ms>     before the recording of <meeting> starts; the fake
//                                           device then delivers fake_sample(0), (1), ... placed
//                                           at that offset on the meeting's timeline
//   chunk <meeting> <offset ms> <bytes>     a chunk file is in place in the queue
//   start-failed <meeting> <text>
//   stopped <meeting> <elapsed ms>
//   token <reason>                          a new bearer token was handed to the engine
//   drained                                 (drain mode) nothing is queued any more
//
// The chunk lines come from the queue's own atomic rename: the driver is linked with
// -Wl,--wrap=rename, and the wrapper below logs a chunk's "<12 digits>.wav" file right after
// it has been renamed into place (its size is taken from the complete temporary beforehand).
// A kill between the rename and the log line leaves a saved chunk the log does not know: the
// server may then hold more audio than expected, never less.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/runtime/runtime.h"
#include "queue/queue.h"
#include "support/fake_capture.h"

extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __wrap_rename(const char* from, const char* to);

namespace lumarelle::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_log_fd = -1;  // the durable log; written by the main thread and the capture thread

// Appends one line and waits until it is on disk. Any failure ends the driver: a log that
// silently misses lines would make the harness's verdict worthless.
void log_line(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(g_log_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fdatasync(g_log_fd) != 0) {
    std::fprintf(stderr, "reliability_driver: cannot write the log: %s\n", std::strerror(errno));
    std::_Exit(4);
  }
}

// "000000012000.wav" (twelve or more digits) → 12000.
std::optional<uint64_t> chunk_offset(const std::filesystem::path& name) {
  const std::string stem = name.stem().string();
  if (name.extension() != ".wav" || stem.size() < 12) return std::nullopt;
  uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Hands the engine a bearer token the stand-in has not refused yet: it refuses every token
// whose number is below the largest it has seen when it injects a sign-in fault, and these
// numbers only grow.
std::string fresh_token() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "tok-" + std::to_string(us);
}

// Counts what the engine publishes, and notices when it asks for a new sign-in.
class DriverSink : public EventSink {
 public:
  void status(const Status&) override { ++statuses_; }
  void error(const std::string& message) override {
    ++errors_;
    if (message.starts_with("Not authorised")) need_token_.store(true);
    std::lock_guard<std::mutex> l(mu_);
    if (last_errors_.size() < 20) last_errors_.push_back(message);
  }
  bool take_need_token() { return need_token_.exchange(false); }
  uint64_t errors() const { return errors_.load(); }

 private:
  std::atomic<uint64_t> statuses_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<bool> need_token_{false};
  std::mutex mu_;                         // guards last_errors_
  std::vector<std::string> last_errors_;  // the first few error texts
};

struct Options {
  std::string mode;
  std::filesystem::path queue;
  std::string api;
  std::filesystem::path log;
  uint64_t run = 0;
  uint64_t seed = 1;
  int meetings = 3;
  int min_ms = 2000;
  int max_ms = 7000;
  uint64_t chunk_ms = 1000;
  int limit_s = 240;
  std::string restart_meeting;  // record this meeting first, at restart_offset
  uint64_t restart_offset = 0;
  bool fail_capture = false;  // the fake device cannot be opened
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "reliability_driver: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) usage("option without value");
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--queue")
      o.queue = value;
    else if (key == "--api")
      o.api = value;
    else if (key == "--log")
      o.log = value;
    else if (key == "--run")
      o.run = std::stoull(value);
    else if (key == "--seed")
      o.seed = std::stoull(value);
    else if (key == "--meetings")
      o.meetings = std::stoi(value);
    else if (key == "--min-ms")
      o.min_ms = std::stoi(value);
    else if (key == "--max-ms")
      o.max_ms = std::stoi(value);
    else if (key == "--chunk-ms")
      o.chunk_ms = std::stoull(value);
    else if (key == "--limit-s")
      o.limit_s = std::stoi(value);
    else if (key == "--restart-meeting")
      o.restart_meeting = value;
    else if (key == "--restart-offset")
      o.restart_offset = std::stoull(value);
    else if (key == "--fail-capture")
      o.fail_capture = value == "1";
    else
      usage("unknown option");
  }
  return o;
}

// Short back-offs so that a few minutes hold many retries.
EngineConfig driver_config(const Options& o) {
  EngineConfig config;
  config.chunk_ms = o.chunk_ms;
  config.retry_initial = 50ms;
  config.retry_max = 400ms;
  config.flush_timeout = 2000ms;
  return config;
}

// The meeting whose recording the previous run's kill interrupted (a "segment" line without a
// "stopped" line after it), with the end of its last logged chunk, if it saved any.
struct Interrupted {
  std::string meeting;
  uint64_t end_ms = 0;
};
std::optional<Interrupted> interrupted_recording(const std::filesystem::path& log) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return std::nullopt;
  std::optional<Interrupted> open;
  bool saved = false;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char word[32], meeting[200];
    unsigned long long a = 0, b = 0;
    const int n = std::sscanf(line, "%31s %199s %llu %llu", word, meeting, &a, &b);
    if (n >= 3 && std::strcmp(word, "segment") == 0) {
      open = Interrupted{meeting, a};
      saved = false;
    } else if (n >= 2 && std::strcmp(word, "stopped") == 0) {
      if (open && open->meeting == meeting) open.reset();
    } else if (n == 4 && std::strcmp(word, "chunk") == 0 && open && open->meeting == meeting) {
      open->end_ms = std::max<uint64_t>(open->end_ms, a + (b - 44) / 32);
      saved = true;
    }
  }
  std::fclose(f);
  if (!saved) return std::nullopt;
  return open;
}

// Meetings that still hold chunk or merged files.
std::vector<std::string> left_in_queue(const Queue& queue) {
  return queue.meetings();
}

class Driver {
 public:
  explicit Driver(const Options& o) : o_(o), queue_(o.queue) {
    rt_ = runtime::Runtime::create(4, 4);
    sink_ = std::make_shared<DriverSink>();
    if (o.fail_capture) fake_.options().fail = "the fake device cannot be opened";
    engine_ = Engine::create(queue_, rt_, sink_, fake_.factory(), driver_config(o));
    set_token("start");
    token_thread_ = std::thread([this] {
      while (!quit_.load()) {
        if (sink_->take_need_token()) set_token("refused");
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Driver() {
    quit_.store(true);
    token_thread_.join();
  }

  void set_token(const char* reason) {
    log_line(std::string("token ") + reason);
    engine_->set_token(fresh_token());
  }

  // Waits until the queue holds nothing for a while; false when `limit` passes first.
  bool wait_drained(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    int quiet = 0;
    while (Clock::now() < deadline) {
      quiet = left_in_queue(queue_).empty() ? quiet + 1 : 0;
      if (quiet >= 5) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  int record() {
    // Read before anything of this run is logged.
    const std::optional<Interrupted> interrupted = interrupted_recording(o_.log);
    engine_->resume_pending();
    std::mt19937_64 rng(o_.seed * 1000003u + o_.run);
    for (int i = 0; i < o_.meetings; ++i) {
      std::string id = "r" + std::to_string(o_.run) + "-m" + std::to_string(i);
      // An offset that is no multiple of the chunk length, so that a wrong placement shows.
      uint64_t start_offset = 1000 * (rng() % 600) + 7 * (rng() % 100);
      if (i == 0 && interrupted && rng() % 2 == 0) {
        // Continue the meeting the kill interrupted, as the web application does after a
        // restart: later on the same timeline. One chunk length is left free for a chunk that
        // may have been saved after the last logged one; sometimes the two segments touch.
        id = interrupted->meeting;
        start_offset = interrupted->end_ms + o_.chunk_ms + (rng() % 2 == 0 ? 0 : 1500);
      }
      if (i == 0 && !o_.restart_meeting.empty()) {
        id = o_.restart_meeting;
        start_offset = o_.restart_offset;
      }
      const int length_ms =
          o_.min_ms + static_cast<int>(rng() % static_cast<uint64_t>(o_.max_ms - o_.min_ms + 1));
      log_line("segment " + id + " " + std::to_string(start_offset));
      auto started = engine_->start(StartParams{id, o_.api, std::nullopt, start_offset});
      if (!started) {
        log_line("start-failed " + id + " " + started.error());
        continue;
      }
      const auto until = Clock::now() + std::chrono::milliseconds(length_ms);
      while (Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        if (!engine_->is_recording(id)) break;  // the server ended the meeting (409)
      }
      const Status stopped = rt_->block_on(engine_->stop());
      log_line("stopped " + id + " " + std::to_string(stopped.elapsed_ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
    }
    // Keep uploading until everything is on the server (or the harness kills us).
    wait_drained(std::chrono::seconds(o_.limit_s));
    return 0;
  }

  int drain() {
    engine_->resume_pending();
    if (wait_drained(std::chrono::seconds(o_.limit_s))) {
      log_line("drained");
      return 0;
    }
    std::fprintf(stderr, "reliability_driver: still queued after %d s:\n", o_.limit_s);
    for (const auto& id : left_in_queue(queue_)) {
      std::fprintf(stderr, "  meeting %s:\n", id.c_str());
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(o_.queue / id, ec))
        std::fprintf(stderr, "    %s (%ju bytes)\n", entry.path().filename().c_str(),
                     static_cast<uintmax_t>(entry.is_regular_file() ? entry.file_size() : 0));
    }
    const Status s = engine_->status();
    std::fprintf(stderr, "  status: %s\n", engine::status_json(s).c_str());
    return 3;
  }

 private:
  Options o_;
  Queue queue_;
  testing::FakeCapture fake_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<DriverSink> sink_;
  std::shared_ptr<Engine> engine_;
  std::atomic<bool> quit_{false};
  std::thread token_thread_;
};

int print_fake_samples() {
  for (uint64_t n :
       {0ull, 1ull, 15ull, 16ull, 1000ull, 123457ull, 511999ull, 512000ull, 9876543ull})
    std::printf("fake_sample %ju %d\n", static_cast<uintmax_t>(n), testing::fake_sample(n));
  return 0;
}

}  // namespace
}  // namespace lumarelle::reliability

// The queue's renames pass through here (see the file comment).
extern "C" int __wrap_rename(const char* from, const char* to) {
  using namespace lumarelle::reliability;
  struct stat st;
  const bool sized = g_log_fd >= 0 && ::stat(from, &st) == 0;
  const int rc = __real_rename(from, to);
  if (rc == 0 && sized) {
    const std::filesystem::path target(to);
    if (auto offset = chunk_offset(target.filename())) {
      log_line("chunk " + target.parent_path().filename().string() + " " + std::to_string(*offset) +
               " " + std::to_string(st.st_size));
    }
  }
  return rc;
}

int main(int argc, char** argv) {
  using namespace lumarelle::reliability;
  const Options o = parse(argc, argv);
  if (o.mode == "fake-samples") return print_fake_samples();
  if (o.mode != "record" && o.mode != "drain") usage("mode must be record, drain or fake-samples");
  if (o.queue.empty() || o.api.empty() || o.log.empty())
    usage("--queue, --api and --log are needed");
  g_log_fd = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_log_fd < 0) usage("cannot open the log");
  log_line("run " + std::to_string(o.run) + " " + o.mode + " " + std::to_string(::getpid()));
  // Never destroyed: drain tasks may still wait on the run time, and nothing of theirs needs
  // to finish; the process ends here like a killed one would, only with an exit code.
  auto* driver = new Driver(o);
  const int rc = o.mode == "record" ? driver->record() : driver->drain();
  std::fflush(nullptr);
  std::_Exit(rc);
}
