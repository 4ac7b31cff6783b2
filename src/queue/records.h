// The records of the on-disk queue: a meeting's metadata, a merged file's upload state, and
// what a listing finds on disk.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumarelle {

// "meta.json" of a meeting directory.
struct MeetingMeta {
  std::string api_url;  // "apiUrl": base address of the meeting's uploads
  bool ended = false;   // "ended": the server has reported the meeting over
  friend bool operator==(const MeetingMeta&, const MeetingMeta&) = default;
};

// "tus-<offset>.json" beside a merged file, written once its resumable upload exists.
struct TusState {
  uint64_t offset_ms = 0;               // "offsetMs": the merged file's offset
  std::optional<std::string> location;  // "location": the upload resource's absolute address
  friend bool operator==(const TusState&, const TusState&) = default;
};

// A chunk's audio file found by Queue::chunks.
struct PendingChunk {
  std::filesystem::path path;
  std::optional<std::string> labels;  // the ".src" file's text; nullopt when missing/unreadable
  uint64_t offset_ms = 0;             // the number in the name
  uint64_t duration_ms = 0;           // from size_bytes; the file is not opened
  uint64_t size_bytes = 0;
};

// A merged audio file found by Queue::merged.
struct PendingMerged {
  std::filesystem::path path;
  std::filesystem::path state_path;  // `path` with the extension "json"
  TusState state;                    // read from state_path, or {offset_ms, no location}
  uint64_t offset_ms = 0;            // the number in the name; the sort key
};

// A chunk whose audio file could not be read or decoded, set aside out of the queue.
struct DamagedChunk {
  std::filesystem::path path;     // where it lay in the meeting directory
  std::filesystem::path kept_at;  // where it is kept now; `path` when it could not be moved
  std::string reason;             // the decoder's or the operating system's text
  std::string move_error;         // why it could not be moved; empty when it was
};

}  // namespace lumarelle
