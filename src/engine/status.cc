/*
 * Serialises a Status with ordered_json, so the keys keep their insertion order and absent
 * optionals become JSON null.
 */
#include "engine/status.h"

#include <nlohmann/json.hpp>

namespace lumarelle::engine {

std::string status_json(const Status& s) {
  nlohmann::ordered_json j;
  j["recording"] = s.recording;
  j["meetingId"] = s.meeting_id ? nlohmann::ordered_json(*s.meeting_id) : nullptr;
  j["elapsedMs"] = s.elapsed_ms;
  j["pendingChunks"] = s.pending_chunks;
  j["offline"] = s.offline;
  j["meetingEnded"] = s.meeting_ended;
  j["lastError"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nullptr;
  j["sources"] = s.sources;
  // An indent of -1 gives the compact form, ensure_ascii false keeps non-ASCII as raw UTF-8, and
  // replace substitutes invalid bytes instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumarelle::engine
