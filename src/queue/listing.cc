/*
 * Lists a meeting directory's queue entries by the name rules, counting only entries that are
 * themselves regular files. for_each_entry walks the directory and hands each name with the open
 * directory's descriptor, so fstatat resolves names against that directory without following
 * links. list_chunks always stats an entry because it needs the size; list_merged and
 * count_pending trust the listing's entry type when it is known. The listings sort by offset first
 * and only then read the small side files (labels, upload state), each bounded by
 * MAX_RECORD_BYTES.
 */
#include "queue/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "audio/wav.h"
#include "queue/file_reader.h"
#include "queue/json_records.h"
#include "queue/names.h"

namespace lumarelle::queue {
namespace {

// Sizes below the header count as no samples; the rest counts two bytes per sample, so 32000 data
// bytes are 16000 samples, giving 16000 × 1000 / MIX_RATE milliseconds, rounded down.
uint64_t duration_ms(uint64_t size_bytes) {
  const uint64_t samples =
      size_bytes < audio::WAV_HEADER_BYTES ? 0 : (size_bytes - audio::WAV_HEADER_BYTES) / 2;
  // Wide enough that no file size makes the product wrap around.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(samples) * 1000 / audio::MIX_RATE);
}

// A missing, oversized or unreadable file and text that is not UTF-8 all answer nullopt alike.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_file(path, MAX_RECORD_BYTES);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

// Whether the entry is itself a regular file; a link is not followed. Answered from the
// listing's entry type where the file system reports one, otherwise from the entry's metadata.
bool is_regular_entry(int dir_fd, std::string_view name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_REG;
  struct stat st;
  const std::string name_z(name);
  // An entry that cannot be stated, or vanished meanwhile, counts as not regular and is skipped.
  return ::fstatat(dir_fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool for_each_entry(const std::filesystem::path& dir,
                    const std::function<void(int, std::string_view, unsigned char)>& visit) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return false;
  // The descriptor belongs to the stream and is closed with it, so visit may use it only during
  // its call.
  const int fd = ::dirfd(stream);
  // readdir answers null both at the end and on a read error, so an error ends the listing early
  // and still answers true.
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(fd, name, entry->d_type);
  }
  ::closedir(stream);
  return true;
}

std::vector<PendingChunk> list_chunks(const std::filesystem::path& dir, bool read_labels) {
  std::vector<PendingChunk> chunks;
  // The listing's entry type is not used here, since the chunk's size has to come from fstatat
  // anyway.
  for_each_entry(dir, [&](int dir_fd, std::string_view name, unsigned char) {
    const auto offset = chunk_offset(name);
    if (!offset) return;
    // The entry itself, as a listing reports it: only a regular file is a chunk.
    struct stat st;
    const std::string name_z(name);
    if (::fstatat(dir_fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode)) return;
    PendingChunk chunk;
    chunk.path = dir / name;
    chunk.offset_ms = *offset;
    chunk.size_bytes = static_cast<uint64_t>(st.st_size);
    chunk.duration_ms = duration_ms(chunk.size_bytes);
    chunks.push_back(std::move(chunk));
  });
  // Chunks with equal offsets keep their listing order.
  std::ranges::stable_sort(chunks, {}, &PendingChunk::offset_ms);
  if (read_labels) {
    // Labels sit beside the chunk under the same name with extension "src"; one that is missing or
    // unreadable leaves labels nullopt.
    for (auto& chunk : chunks)
      chunk.labels = read_text(std::filesystem::path(chunk.path).replace_extension("src"));
  }
  return chunks;
}

std::vector<PendingMerged> list_merged(const std::filesystem::path& dir) {
  std::vector<PendingMerged> merged;
  for_each_entry(dir, [&](int dir_fd, std::string_view name, unsigned char type) {
    const auto offset = merged_offset(name);
    if (!offset || !is_regular_entry(dir_fd, name, type)) return;
    PendingMerged m;
    m.path = dir / name;
    m.state_path = std::filesystem::path(m.path).replace_extension("json");
    m.offset_ms = *offset;
    merged.push_back(std::move(m));
  });
  std::ranges::stable_sort(merged, {}, &PendingMerged::offset_ms);
  for (auto& m : merged) {
    std::optional<TusState> state;
    // A missing, unreadable or unparsable state file falls back to the file's own offset with no
    // upload location.
    if (auto bytes = read_file(m.state_path, MAX_RECORD_BYTES))
      state = parse_tus_state(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    m.state = state.value_or(TusState{m.offset_ms, std::nullopt});
  }
  return merged;
}

uint64_t count_pending(const std::filesystem::path& dir) {
  uint64_t count = 0;
  for_each_entry(dir, [&](int dir_fd, std::string_view name, unsigned char type) {
    // A name matching either rule counts once, and only when the entry is a regular file.
    if ((chunk_offset(name) || merged_offset(name)) && is_regular_entry(dir_fd, name, type))
      ++count;
  });
  return count;
}

}  // namespace lumarelle::queue
