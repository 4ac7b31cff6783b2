/*
 * Writes files so that a reader sees either the old content or the complete new one. Data goes to
 * a temporary sibling, is flushed with fsync and renamed over the target, and then the containing
 * directory is flushed so the rename itself is durable. AtomicFile owns the temporary's descriptor
 * from create until commit or discard. Any failed write closes that descriptor, so later writes
 * and commit fail with EBADF and a partial file is never renamed into place. write_atomic chains
 * create, append and commit, and create_directories builds missing parents one level at a time,
 * flushing each parent directory.
 */
#include "queue/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace lumarelle::queue {
namespace {

// A bare file name has an empty parent, so its directory is taken to be the working directory.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<void> last_error() {
  return Err(os_error_text(errno));
}

// When nonzero, sync_directory reports this error number instead of flushing.
// set_directory_sync_failure sets or clears it, and the atomic makes that possible from any
// thread.
std::atomic<int> directory_sync_failure{0};

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

// The extension is replaced, not appended: "queue.dat" becomes "queue.tmp", and "queue" also
// becomes "queue.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("tmp");
}

Result<void> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto file = AtomicFile::create(path, temporary_path(path));
  if (!file) return Err(file.error());
  if (auto r = file->append(bytes); !r) return r;
  return file->commit();
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  if (const int injected = directory_sync_failure.load(); injected != 0) {
    ::close(fd);
    return Err(os_error_text(injected));
  }
  const int rc = ::fsync(fd);
  // errno is saved before close, because close may overwrite it.
  const int err = errno;
  ::close(fd);
  // EINVAL: this file system cannot flush a directory at all. The rename or creation before
  // it is done, and answering a failure would make a finished write look lost.
  if (rc != 0 && err != EINVAL) return Err(os_error_text(err));
  return {};
}

void set_directory_sync_failure(int error_number) {
  directory_sync_failure.store(error_number);
}

Result<void> create_directories(const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in;
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
  if (dir.empty() || is_existing_directory(dir)) return {};
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // ENOENT means a parent is missing, so the parent chain is created recursively. For example,
    // "x/y/z" with only "x" present makes "x/y" first and then retries "z". The parent_path
    // comparison stops the recursion at the root.
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
      if (auto r = queue::create_directories(dir.parent_path()); !r) return r;
      err = ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno;
    }
    if (err == EEXIST && is_existing_directory(dir)) return {};  // made by someone else meanwhile
    if (err != 0) return Err(os_error_text(err));
  }
  // Flushes the parent directory so that the new entry itself is durable.
  return sync_directory(parent_or_dot(dir));
}

Result<AtomicFile> AtomicFile::create(std::filesystem::path target,
                                      std::filesystem::path temporary) {
  // Created exclusively and without following a link: an entry already there is removed and
  // the creation tried again. Someone may put a new entry there in between; after a few
  // rounds the write gives up with "File exists".
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(std::move(target), std::move(temporary), fd);
    // Any failure other than an existing entry ends the attempt at once.
    if (errno != EEXIST) return Err(os_error_text(errno));
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// The moved-from object gets fd_ set to -1, so its destructor closes nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      in_place_(other.in_place_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The descriptor this object holds is closed before it takes over the other's.
    close_quietly();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
    in_place_ = other.in_place_;
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  close_quietly();
}

void AtomicFile::close_quietly() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> AtomicFile::append(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  while (!bytes.empty()) {
    // write may take fewer bytes than asked. The loop advances past what was written and retries
    // on EINTR.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_quietly();
      return Err(os_error_text(err));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  while (!bytes.empty()) {
    // pwrite leaves the file offset alone, so later append calls still continue where they left
    // off.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_quietly();
      return Err(os_error_text(err));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> AtomicFile::truncate(uint64_t size) {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  // The offset moves to the new size, so later append calls continue there instead of at the old
  // end.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    const int err = errno;
    close_quietly();
    return Err(os_error_text(err));
  }
  return {};
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  // Data is flushed before the rename, so the target never names a file whose contents are not yet
  // on disk.
  if (::fsync(fd_) != 0) {
    const int err = errno;
    close_quietly();
    return Err(os_error_text(err));
  }
  // fd_ is cleared before close so the descriptor is never closed twice. The temporary stays on
  // disk when close or rename fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return last_error();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return last_error();
  // From here on the target holds the new data, even if the directory flush below fails.
  in_place_ = true;
  return sync_directory(parent_or_dot(target_));
}

// Closes and removes the temporary. The unlink result is ignored, so a missing temporary is not an
// error.
void AtomicFile::discard() {
  close_quietly();
  ::unlink(temporary_.c_str());
}

}  // namespace lumarelle::queue
