// One upload pass of a meeting: live chunk posts while the meeting runs, the resumable upload
// of merged files once the server has reported it over.
#include <utility>

#include "audio/wav.h"
#include "engine/engine.h"
#include "queue/file_reader.h"
#include "tus/tus_client.h"
#include "tus/tus_error.h"

namespace lumarelle {

namespace {

constexpr int kEndWaitRounds = 100;
constexpr std::chrono::milliseconds kEndWaitStep{50};
constexpr uint32_t kMaxAttempts = 4;

// The largest chunk file a live post sends. A chunk the program writes is far smaller (192,044
// bytes for 6 seconds); a larger file under a chunk's name was not written as one, and is
// refused unread so that a post never holds more than this in memory.
constexpr uint64_t kMaxLiveChunkBytes = 16 * 1024 * 1024;

}  // namespace

std::string unreadable_chunk_text(const DamagedChunk& chunk,
                                  const std::filesystem::path& damaged_dir) {
  std::string text = "Unreadable audio chunk left out of the upload (" + chunk.reason +
                     "). The file is kept at " + chunk.kept_at.string();
  if (!chunk.move_error.empty())
    text += ", since it could not be moved to " + damaged_dir.string() + ": " + chunk.move_error;
  return text;
}

void Engine::set_aside(const std::string& meeting_id, const PendingChunk& chunk,
                       std::string reason) {
  auto kept = queue_.set_aside(meeting_id, chunk);
  report_damaged(meeting_id, {chunk.path, kept.value_or(chunk.path), std::move(reason),
                              kept ? std::string() : kept.error()});
}

void Engine::report_damaged(const std::string& meeting_id, const DamagedChunk& chunk) {
  // A chunk that could not be moved stays where it is; it is reported the first time only,
  // and later passes leave it alone, so that it neither repeats the report nor holds its
  // meeting open.
  if (!chunk.move_error.empty() && !stranded_.lock()->add(chunk.path)) return;
  report(unreadable_chunk_text(chunk, queue_.damaged_root() / meeting_id));
}

bool Engine::is_stranded(const PendingChunk& chunk) {
  return stranded_.lock()->holds(chunk.path);
}

asio::awaitable<PassOutcome> Engine::drain_pass(std::string meeting_id) {
  std::optional<MeetingMeta> meta = queue_.meta(meeting_id);
  if (!meta) co_return PassOutcome::Idle;
  std::optional<std::string> token = this->token();
  if (!token) {
    co_return pending_count(meeting_id) != 0 ? PassOutcome::NeedToken : PassOutcome::Idle;
  }
  if (meta->ended) {
    co_return co_await upload_after_meeting(meeting_id, meta->api_url, *token);
  }
  PassOutcome live = co_await live_pass(meeting_id, meta->api_url, *token);
  if (live != PassOutcome::Idle) co_return live;
  // Merged files wait here only from an earlier phase in which the meeting had ended; a later
  // start of the same meeting rewrote "meta.json" as not ended. Without this they would wait
  // for another 409 that may never come (a short recording, or one the server accepts), and
  // their audio would never be uploaded. They go out once every live chunk is posted.
  std::vector<PendingMerged> waiting = queue_.merged(meeting_id);
  if (waiting.empty()) co_return PassOutcome::Idle;
  co_return co_await upload_merged(meeting_id, meta->api_url, *token, std::move(waiting));
}

asio::awaitable<PassOutcome> Engine::live_pass(std::string meeting_id, std::string api_url,
                                               std::string token) {
  for (const PendingChunk& chunk : queue_.chunks(meeting_id)) {
    if (is_stranded(chunk)) continue;  // reported once already; left where it is
    auto bytes = queue::read_whole(chunk.path, kMaxLiveChunkBytes);
    if (!bytes) {
      switch (bytes.error().kind) {
        case queue::ReadError::Kind::Gone:  // dropped with its labels
          queue_.remove(chunk);
          break;
        case queue::ReadError::Kind::NotRegular:  // no chunk any more; left alone
        case queue::ReadError::Kind::Busy:        // out of descriptors or memory: next pass
          break;
        case queue::ReadError::Kind::Failed:
          // It cannot be read (an I/O error, permissions, a file far too large): never deleted,
          // it is moved out of the queue, so that the meeting can finish, and reported once.
          set_aside(meeting_id, chunk, std::move(bytes.error().text));
          break;
      }
      continue;
    }
    // Only the program's own form is posted: anything else would be stored as garbage, or
    // refused and then deleted. It is kept like a chunk that cannot be read.
    if (auto form = audio::check_own_form(*bytes); !form) {
      set_aside(meeting_id, chunk, std::move(form.error()));
      continue;
    }
    auto posted = co_await engine::post_chunk(client_, api_url, meeting_id, chunk.offset_ms,
                                              chunk.labels, token, std::move(*bytes));
    if (posted) {
      queue_.remove(chunk);
      auto state = state_.lock();
      if (state->offline) {
        state->offline = false;
        state->last_error.reset();
      }
      continue;
    }
    const PostError& error = posted.error();
    if (error.is<PostError::Rejected>()) {
      const auto& rejected = error.as<PostError::Rejected>();
      queue_.remove(chunk);
      report("Server refused an audio chunk (" + std::to_string(rejected.status) +
             "): " + rejected.message);
      continue;
    }
    if (error.is<PostError::Unauthorized>()) {
      report("Not authorised to upload audio: sign in again (chunks are kept).");
      co_return PassOutcome::NeedToken;
    }
    if (error.is<PostError::Transient>()) {
      auto state = state_.lock();
      state->offline = true;
      state->last_error =
          "Offline, keeping audio to retry: " + error.as<PostError::Transient>().text;
      co_return PassOutcome::Backoff;
    }
    co_await meeting_has_ended(meeting_id);
    co_return PassOutcome::Again;
  }
  co_return PassOutcome::Idle;
}

asio::awaitable<void> Engine::meeting_has_ended(std::string meeting_id) {
  (void)queue_.mark_ended(meeting_id);
  std::shared_ptr<std::atomic<bool>> stop_flag;
  {
    auto state = state_.lock();
    state->meeting_ended = true;
    if (state->recording && state->recording->meeting_id == meeting_id) {
      stop_flag = state->recording->stop_flag;
    }
  }
  if (stop_flag) stop_flag->store(true);
  report(
      "The meeting has ended (no live session): recording stopped; remaining audio is uploaded "
      "afterwards.");
  for (int i = 0; i < kEndWaitRounds; ++i) {
    if (!is_recording(meeting_id)) break;
    co_await runtime::sleep(kEndWaitStep);
  }
}

asio::awaitable<PassOutcome> Engine::upload_after_meeting(std::string meeting_id,
                                                          std::string api_url, std::string token) {
  // Chunks that cannot be read or decoded are left out of the merge and set aside; each is
  // reported once, and the merged files are uploaded all the same.
  std::vector<DamagedChunk> damaged;
  Result<std::vector<PendingMerged>> merged =
      queue_.merge_pending(meeting_id, config_.max_merge_bytes, &damaged,
                           [this](const PendingChunk& chunk) { return is_stranded(chunk); });
  for (const DamagedChunk& chunk : damaged)
    report_damaged(meeting_id, chunk);
  if (!merged) {
    report("could not prepare audio for upload: " + merged.error());
    co_return PassOutcome::Backoff;
  }
  co_return co_await upload_merged(meeting_id, api_url, token, std::move(*merged));
}

asio::awaitable<PassOutcome> Engine::upload_merged(std::string meeting_id, std::string api_url,
                                                   std::string token,
                                                   std::vector<PendingMerged> merged) {
  TusResult<TusClient> client = TusClient::make(client_, api_url + "/v1/uploads", token);
  if (!client) {
    report(client.error().text());
    co_return PassOutcome::Backoff;
  }
  for (const PendingMerged& file : merged) {
    const std::string offset = std::to_string(file.offset_ms);
    TusClient::Metadata metadata = {
        {"meetingId", meeting_id},
        {"offsetMs", offset},
        {"filename", "lumarelle-" + meeting_id + "-" + offset + ".wav"},
        {"filetype", "audio/wav"},
    };
    TusClient::OnCreated on_created = [queue = queue_, record = file](const std::string& location) {
      (void)queue.save_tus_state(record, location);
    };
    auto uploaded =
        co_await client->upload(file.path, metadata, file.state.location, kMaxAttempts, on_created);
    if (uploaded) {
      queue_.remove_merged(file);
      state_.lock()->offline = false;
      continue;
    }
    const TusError& error = uploaded.error();
    if (error.is<TusError::NotSignedIn>()) {
      report("Not authorised to upload the remaining audio: sign in again.");
      co_return PassOutcome::NeedToken;
    }
    if (error.is<TusError::Interrupted>()) {
      auto state = state_.lock();
      state->offline = true;
      state->last_error =
          "Offline, will resume the upload: " + error.get<TusError::Interrupted>()->message;
      co_return PassOutcome::Backoff;
    }
    const TusError::Refused& refused = *error.get<TusError::Refused>();
    report("Upload of remaining audio refused (" + std::to_string(refused.status) +
           "): " + refused.body + ". The file is kept at " + file.path.string());
    co_return PassOutcome::Backoff;
  }
  co_return PassOutcome::Idle;
}

}  // namespace lumarelle
