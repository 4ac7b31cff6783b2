// Queue::merge_pending: joining a meeting's queued chunks into merged files for the resumable
// upload.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/listing.h"
#include "queue/merged_wav_writer.h"
#include "queue/queue.h"

namespace lumarelle {
namespace {

// A run of consecutive chunks of the listing, [begin, end), that becomes one merged file.
struct Group {
  size_t begin = 0;
  size_t end = 0;
  uint64_t data_bytes = 0;  // running sum of the chunks' sizes less their headers
};

uint64_t data_bytes_of(const PendingChunk& chunk) {
  return chunk.size_bytes < audio::WAV_HEADER_BYTES ? 0
                                                    : chunk.size_bytes - audio::WAV_HEADER_BYTES;
}

// Groups formed from names and sizes alone, before any file is read. A chunk joins the group
// before it when it starts within MERGE_GAP_MS of the previous chunk's end (either way) and
// the merged file, header included, stays within the cap. A group's first chunk is never
// tested against the cap, so an oversize chunk forms a group of its own.
std::vector<Group> form_groups(const std::vector<PendingChunk>& chunks, uint64_t cap_bytes) {
  std::vector<Group> groups;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const PendingChunk& c = chunks[i];
    const uint64_t d = data_bytes_of(c);
    if (!groups.empty()) {
      Group& last = groups.back();
      const PendingChunk& p = chunks[last.end - 1];
      const auto end = static_cast<unsigned __int128>(p.offset_ms) + p.duration_ms;
      const auto start = static_cast<unsigned __int128>(c.offset_ms);
      const auto distance = start > end ? start - end : end - start;
      const auto merged_size =
          static_cast<unsigned __int128>(last.data_bytes) + d + audio::WAV_HEADER_BYTES;
      if (distance <= queue::MERGE_GAP_MS && merged_size <= cap_bytes) {
        last.end = i + 1;
        last.data_bytes += d;
        continue;
      }
    }
    groups.push_back({i, i + 1, d});
  }
  return groups;
}

bool name_taken(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The path for a new merged file starting at `offset_ms`. Normally "tus-" and the twelve-digit
// offset; when a merged file or an upload state of that name is still there (a chunk whose
// deletion failed after an earlier merge, or a meeting recorded again from offset 0), one more
// leading zero is added until the name is free. The name still carries the same offset, and
// the waiting file keeps both its audio and its upload address: new audio is never sent into
// an upload created for other audio.
Result<std::filesystem::path> new_merged_path(const std::filesystem::path& dir,
                                              uint64_t offset_ms) {
  const std::string digits = std::to_string(offset_ms);
  constexpr size_t kMaxDigits = 200;  // well inside the file-name length limit
  for (size_t width = std::max<size_t>(12, digits.size()); width <= kMaxDigits; ++width) {
    const std::string stem = "tus-" + std::string(width - digits.size(), '0') + digits;
    if (!name_taken(dir / (stem + ".wav")) && !name_taken(dir / (stem + ".json")))
      return dir / (stem + ".wav");
  }
  return Err(queue::os_error_text(EEXIST));
}

}  // namespace

Result<std::vector<PendingMerged>> Queue::merge_pending(std::string_view id,
                                                        uint64_t cap_bytes) const {
  auto safe = queue::safe_id(id);
  if (!safe) return Err(safe.error());
  const auto dir = root_ / *safe;
  const std::vector<PendingChunk> chunks = queue::list_chunks(dir, /*read_labels=*/false);

  for (const Group& group : form_groups(chunks, cap_bytes)) {
    auto target = new_merged_path(dir, chunks[group.begin].offset_ms);
    if (!target) return Err(target.error());
    auto writer = queue::MergedWavWriter::create(*target);
    if (!writer) return Err(writer.error());
    // One chunk in memory at a time: read, check and append it, then the next.
    for (size_t i = group.begin; i < group.end; ++i) {
      // At most what a file of the WAV form can hold, so no file makes this read unbounded.
      auto bytes = queue::read_file(chunks[i].path, audio::MAX_WAV_BYTES);
      if (!bytes) {
        writer->discard();
        return Err(bytes.error());
      }
      auto samples = audio::decode_wav(*bytes);
      if (!samples) {
        writer->discard();
        return Err(samples.error());
      }
      if (auto r = writer->append(*samples); !r) {
        writer->discard();
        return Err(r.error());
      }
    }
    if (auto r = writer->commit(); !r) {
      writer->discard();
      return Err(r.error());
    }
    // The merged file is in place: only now do its chunks go.
    for (size_t i = group.begin; i < group.end; ++i)
      remove(chunks[i]);
  }
  return merged(*safe);
}

}  // namespace lumarelle
