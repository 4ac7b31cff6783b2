// Queue: the on-disk queue of recorded audio, one directory per meeting under one root.
//
// A meeting directory holds "meta.json" (MeetingMeta), chunk audio "<offset>.wav" with its
// activity labels "<offset>.src", merged audio "tus-<offset>.wav" with its upload state
// "tus-<offset>.json", and temporaries ending in ".tmp". Offsets are milliseconds on the
// meeting's timeline, zero-padded to twelve digits.
//
// A chunk whose audio cannot be read or decoded is never deleted: it is moved, with its
// labels, to "<root>/.damaged/<meeting id>/", where no listing or count sees it and removing
// the meeting directory does not reach it, or, when that move fails, left where it is. No
// meeting id contains a ".", so that directory is never taken for a meeting.
//
// The queue is a plain value holding the root path. It keeps nothing in memory and takes no
// lock: every call works on the file system directly, blocking the calling thread (the
// capture thread, a drain task, whichever thread asks for a status), and answers from what it
// finds there. Every file is replaced in one rename after a flush, so a listing never sees a
// partly written file. The queue writes only regular files: an entry that is not one (a link,
// a FIFO, a device, a directory) is skipped by every listing and count and read as missing,
// and every read opens without blocking or following a link and is bounded in size or made in
// pieces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "queue/records.h"

namespace lumarelle {

namespace queue {

// The largest distance, in ms, between one chunk's end and the next chunk's start that still
// joins the two in one merged file.
inline constexpr uint64_t MERGE_GAP_MS = 50;

// The id unchanged when it is 1 to 128 ASCII letters, digits, "-" or "_";
// otherwise "invalid meeting id".
Result<std::string> safe_id(std::string_view id);

}  // namespace queue

class Queue {
 public:
  // Touches nothing on disk: the root is created with the first meeting directory.
  explicit Queue(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Writes the labels (when not empty) and then the audio of the chunk starting at
  // `offset_ms`; answers the audio file's path.
  Result<std::filesystem::path> save(std::string_view id, uint64_t offset_ms,
                                     std::span<const int16_t> samples,
                                     std::string_view labels) const;

  // The meeting's chunk audio files, ascending by offset (stable).
  std::vector<PendingChunk> chunks(std::string_view id) const;
  // The meeting's merged audio files with their upload state, ascending by offset (stable).
  std::vector<PendingMerged> merged(std::string_view id) const;
  // Ids of the meeting directories that hold chunk or merged audio, in listing order.
  std::vector<std::string> meetings() const;
  // Chunk plus merged audio files of one meeting, as the listings find them; reads no file.
  uint64_t pending_count(std::string_view id) const;
  // pending_count summed over every meeting.
  uint64_t pending_total() const;

  // "meta.json" of the meeting; nullopt when missing, unreadable or invalid.
  std::optional<MeetingMeta> meta(std::string_view id) const;
  Result<void> set_meta(std::string_view id, const MeetingMeta& meta) const;
  // Rewrites "meta.json" with `ended` true, keeping the address (empty when unreadable).
  Result<void> mark_ended(std::string_view id) const;
  // Writes the merged file's upload address beside it.
  Result<void> save_tus_state(const PendingMerged& merged, std::string_view location) const;

  // Delete the labels then the audio / the audio then the state; failures are ignored.
  void remove(const PendingChunk& chunk) const;
  void remove_merged(const PendingMerged& merged) const;
  // Removes the whole meeting directory once nothing in it is pending.
  void cleanup(std::string_view id) const;

  // Where chunks that cannot be read are kept: "<root>/.damaged".
  std::filesystem::path damaged_root() const;
  // Moves a chunk's audio file, then its labels file, into damaged_root() / id, as a pair under
  // the first stem free for both: its own, or its own with "-1", "-2" ... after the offset; no
  // file there is ever replaced. Both directories are created when missing and reached
  // without following a link: a link or anything but a directory at either name fails the
  // move. Answers where the audio now is, or the system's text; the chunk and its labels then
  // stay where they were, untouched.
  Result<std::filesystem::path> set_aside(std::string_view id, const PendingChunk& chunk) const;

  // Joins the meeting's chunks into merged files of at most `cap_bytes` each (header
  // included; a chunk alone above the cap stays alone), one per run of chunks that follow one
  // another within MERGE_GAP_MS, deletes the merged chunks, and answers every merged file of
  // the meeting. Chunks are read in pieces, so memory stays bounded whatever their size.
  //
  // A chunk that cannot be read or decoded is left out: the chunks of its group before it
  // become one merged file, those after it start a new group, and it is moved out of the
  // queue with set_aside and added to `damaged` (when given; with the move's failure when it
  // stays). A chunk for which `leave_alone` (when given) answers true is neither read nor
  // moved, and splits its group in the same way. A chunk that has gone is left out with its
  // labels; one that cannot be read only for want of descriptors or memory ends the call with
  // that text, and stays queued. Other failures (writing a merged file) answer the system's
  // text; the groups before the failing one stay done. A merged file that is in place when
  // only the flush of the directory after its rename fails counts as written: its chunks are
  // deleted, and then the flush's failure is answered.
  Result<std::vector<PendingMerged>> merge_pending(
      std::string_view id, uint64_t cap_bytes, std::vector<DamagedChunk>* damaged = nullptr,
      const std::function<bool(const PendingChunk&)>& leave_alone = {}) const;

 private:
  std::filesystem::path root_;
};

}  // namespace lumarelle
