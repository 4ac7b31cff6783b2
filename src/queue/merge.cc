// Queue::merge_pending: joining a meeting's queued chunks into merged files for the resumable
// upload.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/file_reader.h"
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
// Only the chunks from `first` on are grouped; a chunk marked in `left_alone` belongs to no
// group and ends the group before it, like a hole in the timeline.
std::vector<Group> form_groups(const std::vector<PendingChunk>& chunks, size_t first,
                               uint64_t cap_bytes, const std::vector<bool>& left_alone) {
  std::vector<Group> groups;
  bool cut = true;  // the next chunk starts a new group
  for (size_t i = first; i < chunks.size(); ++i) {
    if (left_alone[i]) {
      cut = true;
      continue;
    }
    const PendingChunk& c = chunks[i];
    const uint64_t d = data_bytes_of(c);
    const bool may_join = !cut;
    cut = false;
    if (may_join && !groups.empty()) {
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

// Why a chunk could not be added to a merged file.
struct ChunkFailure {
  enum class Kind {
    Write,       // writing the merged file failed: the merge ends
    Busy,        // out of descriptors or memory: the merge ends, the chunk stays queued
    Gone,        // the chunk's audio has gone: left out, its labels go too
    NotRegular,  // no longer a regular file, so no chunk: left out and left alone
    Damaged,     // cannot be read or decoded: left out and set aside
  };
  Kind kind;
  std::string text;
};

ChunkFailure failure_of(const queue::ReadError& error) {
  using K = queue::ReadError::Kind;
  switch (error.kind) {
    case K::Gone:
      return {ChunkFailure::Kind::Gone, error.text};
    case K::NotRegular:
      return {ChunkFailure::Kind::NotRegular, error.text};
    case K::Busy:
      return {ChunkFailure::Kind::Busy, error.text};
    case K::Failed:
      break;
  }
  return {ChunkFailure::Kind::Damaged, error.text};
}

// Reads a chunk's audio file in pieces and appends its samples to `writer`; a chunk that fails
// part-way may have appended some of them.
std::optional<ChunkFailure> append_chunk(queue::MergedWavWriter& writer,
                                         const PendingChunk& chunk) {
  auto file = queue::FileReader::open(chunk.path);
  if (!file) return failure_of(file.error());
  std::optional<ChunkFailure> failure;  // of the file or the writer, not of the decoder
  const audio::WavSource source = [&](std::span<uint8_t> out) -> Result<size_t> {
    auto n = file->read(out);
    if (!n) {
      failure = failure_of(n.error());
      return Err(failure->text);
    }
    return *n;
  };
  const audio::WavSink sink = [&](std::span<const int16_t> samples) -> Result<void> {
    auto r = writer.append(samples);
    if (!r) failure = ChunkFailure{ChunkFailure::Kind::Write, r.error()};
    return r;
  };
  auto read = audio::read_wav(source, sink);
  if (read) return std::nullopt;
  if (failure) return failure;
  return ChunkFailure{ChunkFailure::Kind::Damaged, read.error()};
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

// A chunk that failed for a reason of its own: one that has gone takes its labels with it, a
// damaged one is set aside (or, when it cannot be moved, stays where it is) and listed in
// `damaged`.
void leave_out(const Queue& queue, const std::string& id, const PendingChunk& chunk,
               const ChunkFailure& failure, std::vector<DamagedChunk>* damaged) {
  switch (failure.kind) {
    case ChunkFailure::Kind::Gone:
      queue.remove(chunk);
      return;
    case ChunkFailure::Kind::Damaged: {
      auto kept = queue.set_aside(id, chunk);
      if (damaged) {
        damaged->push_back(
            {chunk.path, kept.value_or(chunk.path), failure.text, kept ? "" : kept.error()});
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

Result<std::vector<PendingMerged>> Queue::merge_pending(
    std::string_view id, uint64_t cap_bytes, std::vector<DamagedChunk>* damaged,
    const std::function<bool(const PendingChunk&)>& leave_alone) const {
  auto safe = queue::safe_id(id);
  if (!safe) return Err(safe.error());
  const auto dir = root_ / *safe;
  const std::vector<PendingChunk> chunks = queue::list_chunks(dir, /*read_labels=*/false);
  std::vector<bool> left_alone(chunks.size(), false);
  if (leave_alone) {
    for (size_t i = 0; i < chunks.size(); ++i)
      left_alone[i] = leave_alone(chunks[i]);
  }

  // Groups are formed from the listing; a chunk left out ends its group there, and the chunks
  // after it are grouped afresh, so a merged file never spans the hole it leaves.
  size_t next = 0;
  while (next < chunks.size()) {
    size_t resume = chunks.size();
    for (const Group& group : form_groups(chunks, next, cap_bytes, left_alone)) {
      auto target = new_merged_path(dir, chunks[group.begin].offset_ms);
      if (!target) return Err(target.error());
      auto writer = queue::MergedWavWriter::create(*target);
      if (!writer) return Err(writer.error());
      // One piece of one chunk in memory at a time.
      size_t end = group.end;  // the group's chunks that go into this file: [begin, end)
      std::optional<ChunkFailure> failure;
      for (size_t i = group.begin; i < group.end && !failure; ++i) {
        const uint64_t before = writer->samples();
        failure = append_chunk(*writer, chunks[i]);
        if (!failure) continue;
        if (failure->kind == ChunkFailure::Kind::Write ||
            failure->kind == ChunkFailure::Kind::Busy) {
          writer->discard();
          return Err(failure->text);
        }
        // What the chunk added before it failed goes again.
        if (auto r = writer->rewind(before); !r) {
          writer->discard();
          return Err(r.error());
        }
        end = i;
      }
      Result<void> committed;
      if (end == group.begin) {
        writer->discard();
      } else {
        committed = writer->commit();
        if (!committed && !writer->in_place()) {
          writer->discard();
          return Err(committed.error());
        }
        // The merged file is in place: only now do its chunks go. That holds even when the
        // flush of the directory after the rename failed: the file is there and will be
        // uploaded, and chunks kept beside it would be merged and uploaded a second time.
        for (size_t i = group.begin; i < end; ++i)
          remove(chunks[i]);
      }
      if (failure) leave_out(*this, *safe, chunks[end], *failure, damaged);
      // The failed flush is answered, as any failed write is; the groups after this one are
      // merged by a later call.
      if (!committed) return Err(committed.error());
      if (failure) {
        resume = end + 1;
        break;
      }
    }
    next = resume;
  }
  return merged(*safe);
}

}  // namespace lumarelle
