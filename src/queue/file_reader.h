// Reading queue files. The queue only ever writes regular files, so a file is opened without
// following a link and without blocking (a FIFO would wait for a writer), and refused unless
// it is a regular file; every read is bounded, either by a size limit or by reading in pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumarelle::queue {

// The text for an entry that is not itself a regular file: a link, a FIFO, a device, a socket
// or a directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// The most bytes the queue reads from a labels, metadata or upload-state file; a larger one
// counts as unreadable.
inline constexpr uint64_t MAX_RECORD_BYTES = 64 * 1024;

// Why a queue file could not be read, with the operating system's text (or kNotRegularFile).
struct ReadError {
  enum class Kind {
    Gone,        // nothing is at the path any more
    NotRegular,  // a link, FIFO, device, socket or directory: never the queue's own file
    Busy,        // the process ran out of descriptors or memory: says nothing of the file
    Failed,      // the file is there and cannot be read (I/O error, permissions, too large)
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// One regular file open for reading. Move-only; the destructor closes it.
class FileReader {
 public:
  static std::expected<FileReader, ReadError> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The size when the file was opened.
  uint64_t size() const { return size_; }
  // Reads the next bytes into the front of `out`; answers how many (0 at the end of the file).
  std::expected<size_t, ReadError> read(std::span<uint8_t> out);

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;  // -1 once moved from
  uint64_t size_ = 0;
};

// The whole content of a regular file of at most `max_bytes`; a larger file (also one that
// grows past the limit while it is read) is refused as Failed with the system's "file too
// large" text without being read.
std::expected<std::vector<uint8_t>, ReadError> read_whole(const std::filesystem::path& path,
                                                          uint64_t max_bytes);

// read_whole with the error's text alone.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace lumarelle::queue
