#include "queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/file_reader.h"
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

// Renames `from` (relative to `from_dir`) to `to` (relative to `to_dir`) unless something is
// already at `to`; answers 0 or -1 with errno set (EEXIST when `to` is taken).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace flag. Only the meeting's one drain task moves files
  // into its damaged directory, so checking first is enough here.
  struct stat st;
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

bool name_free(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A directory descriptor, closed when it goes.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the directory `name` inside `parent`, creating it when missing, without following a
// link: a link or anything but a directory there answers the system's text ("Not a
// directory").
Result<int> open_own_directory(int parent, const std::string& name) {
  bool created = false;
  if (::mkdirat(parent, name.c_str(), 0777) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return Err(queue::os_error_text(errno));
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(queue::os_error_text(errno));
  if (created) (void)::fsync(parent);  // the new entry; a failed flush only makes it less durable
  return fd;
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

std::filesystem::path Queue::damaged_root() const {
  return root_ / ".damaged";
}

Result<std::filesystem::path> Queue::set_aside(std::string_view id,
                                               const PendingChunk& chunk) const {
  auto safe = queue::safe_id(id);
  if (!safe) return Err(safe.error());
  // The damaged area and the meeting's directory in it are reached by descriptors, never
  // through a link: whatever stands there that is not a directory of its own fails the move,
  // and nothing is moved out of the queue's tree.
  const DirFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Err(queue::os_error_text(errno));
  auto damaged_fd = open_own_directory(root.get(), damaged_root().filename().string());
  if (!damaged_fd) return Err(damaged_fd.error());
  const DirFd damaged(*damaged_fd);
  auto kept_fd = open_own_directory(damaged.get(), *safe);
  if (!kept_fd) return Err(kept_fd.error());
  const DirFd kept_dir(*kept_fd);
  const DirFd from(::open(chunk.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return Err(queue::os_error_text(errno));

  const std::string stem = chunk.path.stem().string();
  const std::string audio = chunk.path.filename().string();
  const std::string labels = stem + ".src";
  const std::string extension = chunk.path.extension().string();
  constexpr int kMaxNames = 1000;
  for (int n = 0; n < kMaxNames; ++n) {
    // The audio and its labels keep one stem: the first one free for both.
    const std::string kept_stem = n == 0 ? stem : stem + "-" + std::to_string(n);
    const std::string kept_audio = kept_stem + extension;
    const std::string kept_labels = kept_stem + ".src";
    if (!name_free(kept_dir.get(), kept_audio) || !name_free(kept_dir.get(), kept_labels)) continue;
    if (rename_no_replace(from.get(), audio, kept_dir.get(), kept_audio) != 0) {
      if (errno == EEXIST) continue;  // taken meanwhile
      return Err(queue::os_error_text(errno));
    }
    // The labels follow; a chunk without labels has none to move. When they cannot follow,
    // the audio goes back, so that the two are never parted.
    if (rename_no_replace(from.get(), labels, kept_dir.get(), kept_labels) != 0 &&
        errno != ENOENT) {
      const int err = errno;
      (void)rename_no_replace(kept_dir.get(), kept_audio, from.get(), audio);
      return Err(queue::os_error_text(err));
    }
    // The move is done; a failed flush only leaves it less durable, so it is not answered.
    (void)::fsync(kept_dir.get());
    (void)::fsync(from.get());
    return damaged_root() / *safe / kept_audio;
  }
  return Err(queue::os_error_text(EEXIST));
}

void Queue::cleanup(std::string_view id) const {
  if (pending_count(id) != 0 || !queue::safe_id(id)) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_ / id, ignored);
}

}  // namespace lumarelle
