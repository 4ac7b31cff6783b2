// The engine's snapshot of a recording and its uploads, and its compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumarelle {

struct Status {
  bool recording = false;                 // a recording runs
  std::optional<std::string> meeting_id;  // the running recording's meeting id
  uint64_t elapsed_ms = 0;                // audio captured by the running recording
  uint64_t pending_chunks = 0;            // chunk and merged files queued over all meetings
  bool offline = false;
  bool meeting_ended = false;
  std::optional<std::string> last_error;
  std::vector<std::string> sources;  // the running recording's started sources

  friend bool operator==(const Status&, const Status&) = default;
};

namespace engine {

// {"recording":..,"meetingId":..,"elapsedMs":..,"pendingChunks":..,"offline":..,
//  "meetingEnded":..,"lastError":..,"sources":[..]}: every key always present, in this
// order, no whitespace. Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string status_json(const Status& status);

}  // namespace engine
}  // namespace lumarelle
