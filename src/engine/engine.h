// The recording engine: one object for the whole run of the program. It owns the running
// recording (started by Engine::start, stopped by Engine::stop), the bearer token, the on-disk
// queue, the one HTTP client, the event sink and one drain task per meeting that uploads what
// the queue holds.
//
// Threads:
//   - Engine::start runs on a blocking worker (it waits for the capture thread's sources);
//   - one "lumarelle-capture" thread per recording runs Engine::pump;
//   - drain tasks, Engine::stop and the upload passes run on the async run time;
//   - Engine::status / set_token / report may be called from any thread.
// Locks: `state_`, `token_`, `activity_` and `stranded_` (each a Guarded). When two are held,
// the activity lock is taken first and the state second; the stranded lock is taken last of
// all, and nothing else is taken while it is held. No engine lock is held while the sink is
// called.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "common/guarded.h"
#include "common/result.h"
#include "engine/event_sink.h"
#include "engine/post.h"
#include "engine/status.h"
#include "engine/stranded_chunks.h"
#include "mixer/chunker.h"
#include "platform/http/client.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/wake.h"
#include "queue/queue.h"

namespace lumarelle {

// The engine's fixed settings. The program always uses these defaults; tests shorten them.
struct EngineConfig {
  uint64_t chunk_ms = 6000;                        // chunk length
  uint64_t lag_ms = 300;                           // how far the mix position trails real time
  uint64_t max_merge_bytes = 199229440;            // size cap of one merged file (190 MiB)
  std::chrono::milliseconds retry_initial{2000};   // first back-off after a transient failure
  std::chrono::milliseconds retry_max{60000};      // largest back-off; longest sign-in wait
  std::chrono::milliseconds flush_timeout{20000};  // how long a stop waits for the final pass
  std::chrono::milliseconds recheck{10000};  // how often an idle drain with work left looks again
};

// One running recording.
struct Recording {
  // Completed (or dropped) by the capture thread as its very last step; Engine::stop takes it
  // out and waits on it.
  std::optional<runtime::Done::Receiver> done_rx;
  std::string meeting_id;
  std::shared_ptr<const SourceList> sources;  // started sources: which of them deliver now
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<uint64_t>> elapsed_ms;  // stored by the capture thread
  uint64_t generation = 0;
};

// The recording state; guarded by the state lock.
struct State {
  std::optional<Recording> recording;
  std::optional<std::string> last_error;
  uint64_t generation = 0;  // incremented by every start that passes its busy check
  bool offline = false;
  bool meeting_ended = false;
  // The meeting of a start that has passed its busy check and not yet stored its recording
  // (or failed). A second start meanwhile is refused like one during a recording, so that no
  // capture thread is ever left without a recording through which it can be stopped.
  std::optional<std::string> starting;
};

// The handles of one meeting's drain task. Shared, so that a waiter can hold copies without
// the activity lock.
struct Drain {
  std::shared_ptr<runtime::WakeOne> wake;           // start a drain cycle now (remembered once)
  std::shared_ptr<std::atomic<uint64_t>> started;   // drain cycles begun
  std::shared_ptr<std::atomic<uint64_t>> finished;  // drain cycles completed
  std::shared_ptr<runtime::WakeAll> pass_done;      // after every cycle and at the task's end
};

// The result of one upload pass over a meeting.
enum class PassOutcome {
  Idle = 0,       // nothing more to do for now
  Again = 1,      // the meeting has just been marked ended: run another pass at once
  Backoff = 2,    // transient failure: wait with back-off
  NeedToken = 3,  // no token, or the sign-in was refused: wait for a token change
};

// What "capture_start" passes to the engine.
struct StartParams {
  std::string meeting_id;
  std::string api_url;
  std::optional<std::string> token;
  uint64_t start_offset_ms = 0;
};

// The report of a chunk left out of the upload because it cannot be read or decoded:
// "Unreadable audio chunk left out of the upload ({reason}). The file is kept at {kept_at}";
// when it could not be moved (a `move_error`), followed by ", since it could not be moved to
// {damaged_dir}: {move_error}".
std::string unreadable_chunk_text(const DamagedChunk& chunk,
                                  const std::filesystem::path& damaged_dir);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Creates the HTTP client; reads no file, opens no device and starts no task.
  static std::shared_ptr<Engine> create(Queue queue, std::shared_ptr<runtime::Runtime> rt,
                                        std::shared_ptr<EventSink> sink,
                                        CaptureFactory capture_factory, const EngineConfig& config);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A snapshot; scans the queue directory while holding the state lock.
  Status status();
  std::optional<std::string> token();
  // An empty text counts as none. Wakes every drain waiting in back-off or for a sign-in.
  void set_token(std::optional<std::string> token);
  // Last error, then an error event, then a status event.
  void report(std::string message);
  bool is_recording(const std::string& meeting_id);
  // Whether a capture thread is under way: a start that has not yet stored its recording or
  // failed, a running recording, or a stop whose capture thread has not yet saved its tail and
  // ended. A stop takes the recording out before that, so `status()` alone does not show it.
  bool capture_active();

  // Starts recording a meeting; blocks until the capture thread has opened its sources.
  Result<Status> start(StartParams params);
  // Ends the running recording, waits for its tail and (bounded) one more upload pass.
  asio::awaitable<Status> stop();

  // Makes sure the meeting has a drain task. Callable from any thread.
  void ensure_drain(const std::string& meeting_id);
  // Gives every meeting left in the queue a drain task, then sends one status event.
  void resume_pending();

  // One upload pass over a meeting (live posts, or the upload after the meeting).
  asio::awaitable<PassOutcome> drain_pass(std::string meeting_id);
  asio::awaitable<PassOutcome> upload_after_meeting(std::string meeting_id, std::string api_url,
                                                    std::string token);

  const EngineConfig& config() const { return config_; }
  const Queue& queue() const { return queue_; }

 private:
  Engine(Queue queue, std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<EventSink> sink,
         CaptureFactory capture_factory, const EngineConfig& config);

  // What runs for each meeting besides the recording state: its drain task and its capture
  // threads.
  struct Activity {
    std::map<std::string, Drain> drains;  // the meeting's one drain task
    // Capture threads per meeting that may still save chunks. A drain does not remove the
    // meeting directory while one runs (the stop sequence saves the tail after Engine::stop
    // has already taken the recording).
    std::map<std::string, int> capturing;
  };

  struct PumpArgs;
  // The capture thread's body.
  static void pump(std::shared_ptr<Engine> self, std::shared_ptr<PumpArgs> args);
  void hand_off(const std::string& meeting_id, std::vector<Chunk> chunks);
  void end_capture(const std::string& meeting_id);
  void publish_status();

  asio::awaitable<void> wait_for_pass(std::string meeting_id);
  static asio::awaitable<void> drain(std::shared_ptr<Engine> self, std::string meeting_id,
                                     Drain drain);
  asio::awaitable<PassOutcome> live_pass(std::string meeting_id, std::string api_url,
                                         std::string token);
  asio::awaitable<void> meeting_has_ended(std::string meeting_id);
  // Moves a chunk that cannot be read out of the queue (Queue::set_aside) and reports it.
  void set_aside(const std::string& meeting_id, const PendingChunk& chunk, std::string reason);
  // Reports a chunk left out of the upload with unreadable_chunk_text. One that could not be
  // moved is remembered as stranded and reported only the first time.
  void report_damaged(const std::string& meeting_id, const DamagedChunk& chunk);
  // Whether the chunk is a stranded one: left where it is and never read again this run.
  bool is_stranded(const PendingChunk& chunk);
  // The meeting's chunk and merged files that wait for upload: Queue::pending_count less the
  // stranded chunks still in place.
  uint64_t pending_count(const std::string& meeting_id);
  // Uploads merged files over tus, one TusClient for the pass; deletes each once uploaded.
  asio::awaitable<PassOutcome> upload_merged(std::string meeting_id, std::string api_url,
                                             std::string token, std::vector<PendingMerged> merged);

  std::shared_ptr<runtime::Runtime> rt_;
  Queue queue_;
  const EngineConfig config_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<EventSink> sink_;
  CaptureFactory capture_factory_;
  Guarded<std::optional<std::string>> token_;  // the bearer token, in memory only
  std::shared_ptr<runtime::WakeAll> token_changed_;
  Guarded<State> state_;              // the state lock
  Guarded<Activity> activity_;        // the activity lock: drain tasks and capture registrations
  Guarded<StrandedChunks> stranded_;  // the stranded lock: chunks that could not be set aside
};

}  // namespace lumarelle
