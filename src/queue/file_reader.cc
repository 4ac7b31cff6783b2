/*
 * Opens queue files read-only without following a link and without blocking, then checks through
 * fstat on the open descriptor that it is a regular file, and maps each errno to a ReadError kind.
 * FileReader owns the descriptor and reads from it in caller-sized pieces, retrying interrupted
 * reads. read_whole compares the size recorded at open with the limit, then reads in 64 KiB
 * pieces, so a file that grows is still caught. read_file keeps only the error's text.
 */
#include "queue/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "queue/atomic_file.h"

namespace lumarelle::queue {
namespace {

// Anything not listed here, such as EACCES, EIO or EFBIG, stays Failed with the system's text;
// ELOOP alone gets the fixed kNotRegularFile text instead.
ReadError error_of(int error_number) {
  ReadError::Kind kind = ReadError::Kind::Failed;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      kind = ReadError::Kind::Gone;
      break;
    case ELOOP:  // a link, refused by O_NOFOLLOW
      return {ReadError::Kind::NotRegular, kNotRegularFile};
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      kind = ReadError::Kind::Busy;
      break;
    default:
      break;
  }
  return {kind, os_error_text(error_number)};
}

}  // namespace

std::expected<FileReader, ReadError> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(error_of(errno));
  struct stat st;
  // fstat works on the open descriptor, so the type checked is that of the file actually opened,
  // even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(error_of(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{ReadError::Kind::NotRegular, kNotRegularFile});
  }
  // The size is taken once here; later growth or shrinking is not reflected by size().
  return FileReader(fd, static_cast<uint64_t>(st.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, ReadError> FileReader::read(std::span<uint8_t> out) {
  // A moved-from reader has no descriptor and answers Failed with the system's text for EBADF.
  if (fd_ < 0) return std::unexpected(error_of(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(error_of(errno));
  }
}

std::expected<std::vector<uint8_t>, ReadError> read_whole(const std::filesystem::path& path,
                                                          uint64_t max_bytes) {
  auto file = FileReader::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file already too large at open is refused before any byte is read.
  if (file->size() > max_bytes) return std::unexpected(error_of(EFBIG));
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(file->size()));
  uint8_t buffer[64 * 1024];
  for (;;) {
    // One byte beyond the limit is asked for, so a file that grew past it is noticed.
    const uint64_t room = max_bytes - bytes.size();
    // Example with max_bytes 65536: after 65536 bytes room is 0 and want is 1; a further byte
    // gives n 1 > room, so EFBIG, while 0 ends the loop with exactly the limit read.
    const size_t want = room < sizeof buffer ? static_cast<size_t>(room) + 1 : sizeof buffer;
    auto n = file->read(std::span<uint8_t>(buffer, want));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (static_cast<uint64_t>(*n) > room) return std::unexpected(error_of(EFBIG));
    bytes.insert(bytes.end(), buffer, buffer + *n);
  }
  return bytes;
}

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto bytes = read_whole(path, max_bytes);
  if (!bytes) return Err(std::move(bytes.error().text));
  return std::move(*bytes);
}

}  // namespace lumarelle::queue
