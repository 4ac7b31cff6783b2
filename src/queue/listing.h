// Directory listings of the queue, by the name rules of names.h. Entries that the listing
// cannot deliver are skipped; a directory that cannot be opened lists nothing.
//
// Only an entry that is itself a regular file counts as chunk or merged audio. The program
// writes nothing else there; a link (to anything), a FIFO, a device, a socket or a directory
// with such a name is skipped by every listing and count, so it is never merged, uploaded or
// deleted, and stays until the meeting directory is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "queue/records.h"

namespace lumarelle::queue {

// Calls `visit(dir_fd, name, d_type)` for every entry but "." and "..", in listing order.
// Answers false when the directory cannot be opened.
bool for_each_entry(const std::filesystem::path& dir,
                    const std::function<void(int, std::string_view, unsigned char)>& visit);

// Chunk audio files of `dir`, ascending by offset (stable). Labels are read only when asked:
// the merge and the counts need names and sizes alone.
std::vector<PendingChunk> list_chunks(const std::filesystem::path& dir, bool read_labels);

// Merged audio files of `dir` with their upload state, ascending by offset (stable).
std::vector<PendingMerged> list_merged(const std::filesystem::path& dir);

// Number of chunk and merged audio files in `dir`, by the same rules as the listings; reads no
// file, and stats an entry only where the listing does not report its type.
uint64_t count_pending(const std::filesystem::path& dir);

}  // namespace lumarelle::queue
