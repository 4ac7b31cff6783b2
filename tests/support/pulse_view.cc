/*
 * Talks to the sound server through the PulseAudio client library on the calling thread, with a
 * main loop of its own that is iterated by hand. ServerSession connects in its constructor and
 * runs the loop until the context is ready or has failed; wait() then runs the same loop until one
 * operation ends. One deadline, fixed when the session is made, bounds all of these steps.
 * server_recordings runs three list queries through one session, collecting entries into a shared
 * Query through callbacks, and joins each recording to its client and source names by index.
 */
#include "support/pulse_view.h"

#include <map>

namespace lumarelle::testing {

ServerSession::ServerSession(const std::string& server)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
      loop_(pa_mainloop_new()),
      context_(pa_context_new(pa_mainloop_get_api(loop_), "lumarelle-test")) {
  // An empty name passes null, so the library chooses the server as PULSE_SERVER says;
  // PA_CONTEXT_NOAUTOSPAWN keeps a server from being started. On failure the loop is never run and
  // ready() answers false.
  if (context_ == nullptr || pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                                                PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return;
  }
  // Stops on READY, on a failed or terminated state (PA_CONTEXT_IS_GOOD false), or when iterate()
  // reports the deadline passed or a loop error.
  while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && iterate()) {
  }
}

ServerSession::~ServerSession() {
  if (context_ != nullptr) {
    // The context is disconnected and released before the loop it was made from is freed.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_mainloop_free(loop_);
}

bool ServerSession::ready() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool ServerSession::wait(pa_operation* op) {
  if (op == nullptr) return false;
  // Only DONE counts as success: a cancelled operation also leaves RUNNING, and the deadline can
  // end the loop while it still runs.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && iterate()) {
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

bool ServerSession::iterate() {
  // Blocks for events (block = 1); the deadline is checked before each iteration.
  return std::chrono::steady_clock::now() < deadline_ &&
         pa_mainloop_iterate(loop_, 1, nullptr) >= 0;
}

std::optional<std::vector<ServerRecording>> server_recordings(const std::string& server) {
  struct Query {
    std::vector<ServerRecording> recordings;
    std::vector<uint32_t> source_of;  // per recording: its source's index
    std::map<uint32_t, std::string> clients;
    std::map<uint32_t, std::string> sources;
  } query;
  ServerSession session(server);
  if (!session.ready()) return std::nullopt;
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
    // The list callback runs once more with eol set after the last entry; that call carries no
    // entry.
    if (eol != 0 || info == nullptr) return;
    auto* q = static_cast<Query*>(data);
    // Names are left empty here and filled in after all three lists have arrived.
    q->recordings.push_back({info->index, info->client, {}, {}});
    q->source_of.push_back(info->source);
  };
  auto on_client = [](pa_context*, const pa_client_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr && info->name != nullptr)
      static_cast<Query*>(data)->clients[info->index] = info->name;
  };
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr && info->name != nullptr)
      static_cast<Query*>(data)->sources[info->index] = info->name;
  };
  pa_context* context = session.context();
  // Each list is fully received before the next is asked for, and any failure answers nullopt
  // rather than a partial view.
  if (!session.wait(pa_context_get_source_output_info_list(context, on_output, &query)) ||
      !session.wait(pa_context_get_client_info_list(context, on_client, &query)) ||
      !session.wait(pa_context_get_source_info_list(context, on_source, &query))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < query.recordings.size(); ++i) {
    // operator[] gives an empty name for an index missing from the lists, for example a client or
    // source that went away between the queries.
    query.recordings[i].client_name = query.clients[query.recordings[i].client];
    query.recordings[i].source = query.sources[query.source_of[i]];
  }
  return query.recordings;
}

}  // namespace lumarelle::testing
