/*
 * Builds the engine and answers the queries any thread may make: status snapshots, the token,
 * error reports, and whether a meeting is recording or capturing. Pending counts are the queue's
 * count less the stranded chunks, clamped at zero. Locks follow the header's order, and each one
 * is released before the sink is called.
 */
#include "engine/engine.h"

#include <utility>

namespace lumarelle {

// The constructor is private, so std::make_shared cannot reach it; plain new still leaves the
// engine owned by a shared_ptr, which shared_from_this needs.
std::shared_ptr<Engine> Engine::create(Queue queue, std::shared_ptr<runtime::Runtime> rt,
                                       std::shared_ptr<EventSink> sink,
                                       CaptureFactory capture_factory, const EngineConfig& config) {
  return std::shared_ptr<Engine>(new Engine(std::move(queue), std::move(rt), std::move(sink),
                                            std::move(capture_factory), config));
}

Engine::Engine(Queue queue, std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<EventSink> sink,
               CaptureFactory capture_factory, const EngineConfig& config)
    : rt_(std::move(rt)),
      queue_(std::move(queue)),
      config_(config),
      client_(http::Client::create()),
      sink_(std::move(sink)),
      capture_factory_(std::move(capture_factory)),
      token_changed_(std::make_shared<runtime::WakeAll>()) {}

Status Engine::status() {
  Status s;
  // Chunks that could not be set aside are left out of the upload, so they are not pending.
  const uint64_t stranded = stranded_.lock()->in_place();
  auto state = state_.lock();
  if (state->recording) {
    const Recording& r = *state->recording;
    s.recording = true;
    s.meeting_id = r.meeting_id;
    s.elapsed_ms = r.elapsed_ms->load();
    s.sources = r.sources->delivering();
  }
  const uint64_t total = queue_.pending_total();
  // The two counts are read at different moments, so stranded may exceed total: 2 queued with 3
  // stranded gives 0, not a wrapped value.
  s.pending_chunks = total > stranded ? total - stranded : 0;
  s.offline = state->offline;
  s.meeting_ended = state->meeting_ended;
  s.last_error = state->last_error;
  return s;
}

std::optional<std::string> Engine::token() {
  return *token_.lock();
}

void Engine::set_token(std::optional<std::string> token) {
  // An empty text is stored as none, so a drain pass treats it as no token at all.
  if (token && token->empty()) token.reset();
  {
    auto stored = token_.lock();
    *stored = std::move(token);
  }
  token_changed_->notify_waiters();
}

void Engine::report(std::string message) {
  // The temporary lock ends with this statement, so the sink is called without it, and the status
  // published next carries the message.
  state_.lock()->last_error = message;
  sink_->error(message);
  publish_status();
}

uint64_t Engine::pending_count(const std::string& meeting_id) {
  const uint64_t count = queue_.pending_count(meeting_id);
  if (count == 0) return 0;
  const uint64_t stranded = stranded_.lock()->in_place(queue_.root() / meeting_id);
  return count > stranded ? count - stranded : 0;
}

bool Engine::is_recording(const std::string& meeting_id) {
  auto state = state_.lock();
  return state->recording && state->recording->meeting_id == meeting_id;
}

bool Engine::capture_active() {
  // Activity lock first, state second. A start sets `starting` before it registers its capture
  // thread, and the thread's registration ends only after its last save.
  auto activity = activity_.lock();
  if (!activity->capturing.empty()) return true;
  auto state = state_.lock();
  return state->starting.has_value() || state->recording.has_value();
}

void Engine::publish_status() {
  sink_->status(status());
}

}  // namespace lumarelle
