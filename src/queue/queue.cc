#include "queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/json_records.h"
#include "queue/listing.h"
#include "queue/names.h"

namespace lumarelle {
namespace {

constexpr size_t kMaxIdLength = 128;

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool is_directory_entry(int dir_fd, std::string_view name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st;  // follows a link: a link to a directory counts
  const std::string name_z(name);
  return ::fstatat(dir_fd, name_z.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// A temporary name for "meta.json" that no other writer uses at the same time: the engine's
// start and the meeting's drain may both write the metadata at once, and a shared temporary
// would let one writer's rename move the other's half-written bytes into place.
std::filesystem::path unique_meta_temporary(const std::filesystem::path& dir) {
  static std::atomic<uint64_t> counter{0};
  return dir / ("meta." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
                ".tmp");
}

}  // namespace

namespace queue {

Result<std::string> safe_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return Err("invalid meeting id");
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return Err("invalid meeting id");
  }
  return std::string(id);
}

}  // namespace queue

Queue::Queue(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::filesystem::path> Queue::save(std::string_view id, uint64_t offset_ms,
                                          std::span<const int16_t> samples,
                                          std::string_view labels) const {
  auto safe = queue::safe_id(id);
  if (!safe) return Err(safe.error());
  const auto dir = root_ / *safe;
  if (auto r = queue::create_directories(dir); !r) return Err(r.error());
  const std::string base = queue::offset_text(offset_ms);
  // Labels go into place before the audio: whoever lists the audio finds its labels whole.
  if (!labels.empty()) {
    if (auto r = queue::write_atomic(dir / (base + ".src"), as_bytes(labels)); !r)
      return Err(r.error());
  }
  auto path = dir / (base + ".wav");
  if (auto r = queue::write_atomic(path, audio::encode_wav(samples)); !r) return Err(r.error());
  return path;
}

std::vector<PendingChunk> Queue::chunks(std::string_view id) const {
  if (!queue::safe_id(id)) return {};
  return queue::list_chunks(root_ / id, /*read_labels=*/true);
}

std::vector<PendingMerged> Queue::merged(std::string_view id) const {
  if (!queue::safe_id(id)) return {};
  return queue::list_merged(root_ / id);
}

std::vector<std::string> Queue::meetings() const {
  std::vector<std::string> ids;
  queue::for_each_entry(root_, [&](int dir_fd, std::string_view name, unsigned char type) {
    if (!is_directory_entry(dir_fd, name, type) || !queue::is_utf8(name)) return;
    if (pending_count(name) > 0) ids.emplace_back(name);
  });
  return ids;
}

uint64_t Queue::pending_count(std::string_view id) const {
  if (!queue::safe_id(id)) return 0;
  return queue::count_pending(root_ / id);
}

uint64_t Queue::pending_total() const {
  uint64_t total = 0;
  queue::for_each_entry(root_, [&](int dir_fd, std::string_view name, unsigned char type) {
    if (!is_directory_entry(dir_fd, name, type) || !queue::is_utf8(name)) return;
    total += pending_count(name);
  });
  return total;
}

std::optional<MeetingMeta> Queue::meta(std::string_view id) const {
  if (!queue::safe_id(id)) return std::nullopt;
  auto bytes = queue::read_file(root_ / id / "meta.json", queue::MAX_RECORD_BYTES);
  if (!bytes) return std::nullopt;
  return queue::parse_meeting_meta(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void> Queue::set_meta(std::string_view id, const MeetingMeta& meta) const {
  auto safe = queue::safe_id(id);
  if (!safe) return Err(safe.error());
  const auto dir = root_ / *safe;
  if (auto r = queue::create_directories(dir); !r) return r;
  auto file = queue::AtomicFile::create(dir / "meta.json", unique_meta_temporary(dir));
  if (!file) return Err(file.error());
  const std::string json = queue::meeting_meta_json(meta);
  auto written = file->append(as_bytes(json));
  if (written) written = file->commit();
  // Nobody else will ever write this temporary name again: do not leave it behind.
  if (!written) file->discard();
  return written;
}

Result<void> Queue::mark_ended(std::string_view id) const {
  MeetingMeta meta = this->meta(id).value_or(MeetingMeta{});
  meta.ended = true;
  return set_meta(id, meta);
}

Result<void> Queue::save_tus_state(const PendingMerged& merged, std::string_view location) const {
  const std::string json = queue::tus_state_json(merged.offset_ms, location);
  return queue::write_atomic(merged.state_path, as_bytes(json));
}

void Queue::remove(const PendingChunk& chunk) const {
  ::unlink(std::filesystem::path(chunk.path).replace_extension("src").c_str());
  ::unlink(chunk.path.c_str());
}

void Queue::remove_merged(const PendingMerged& merged) const {
  ::unlink(merged.path.c_str());
  ::unlink(merged.state_path.c_str());
}

void Queue::cleanup(std::string_view id) const {
  if (pending_count(id) != 0 || !queue::safe_id(id)) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_ / id, ignored);
}

}  // namespace lumarelle
