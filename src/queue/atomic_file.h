// Durable file replacement: a file is written under a temporary name, flushed to the storage
// device, moved onto its target in one rename, and the directory is flushed after the rename.
// A reader of the target sees its old content or the whole new content, never a part, and a
// replacement reported done survives a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumarelle::queue {

// The operating system's wording of an errno value, with no prefix.
std::string os_error_text(int error_number);

// `path` with its extension replaced by "tmp": the temporary name write_atomic uses.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes `bytes` to `temporary_path(path)`, flushes it, renames it onto `path` and flushes the
// directory. On failure answers the operating system's text; the temporary file then stays
// as far as it got and the target is unchanged (or, when only the final directory flush
// failed, replaced but possibly not yet durable).
Result<void> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Flushes a directory's entries (creations, renames) to the storage device; succeeds without
// flushing on a file system that cannot flush directories.
Result<void> sync_directory(const std::filesystem::path& dir);

// Test seam: while `error_number` is not 0, every sync_directory fails with it after opening
// the directory, as on a disk whose flushes fail; the change it was to flush is made all the
// same. 0 (the program's only setting) restores the real flush.
void set_directory_sync_failure(int error_number);

// Creates `dir` and any missing parents, flushing each parent that gains an entry.
Result<void> create_directories(const std::filesystem::path& dir);

// One file being written under a temporary name until commit() moves it onto its target.
// Move-only; destroying it uncommitted closes the temporary file and leaves it in place.
class AtomicFile {
 public:
  // Creates `temporary` as a new, empty regular file. Whatever stood under that name (a file
  // left by an earlier failure, but also a FIFO, a device or a link) is removed first and
  // never opened, so a write neither blocks on it nor writes through it; an entry that cannot
  // be removed (a directory) fails the write with the system's text.
  static Result<AtomicFile> create(std::filesystem::path target, std::filesystem::path temporary);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends at the end of what has been written so far.
  Result<void> append(std::span<const uint8_t> bytes);
  // Overwrites bytes already written, at `offset` from the start of the file.
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Cuts the file to its first `size` bytes; the next append goes on from there.
  Result<void> truncate(uint64_t size);
  // Flushes data and metadata, closes, renames onto the target, flushes the directory.
  Result<void> commit();
  // Whether commit() has renamed the file onto its target: true also when only the directory
  // flush after the rename failed.
  bool in_place() const { return in_place_; }
  // Closes and deletes the temporary file; the target is untouched.
  void discard();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
  void close_quietly();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;  // -1 once closed
  bool in_place_ = false;
};

}  // namespace lumarelle::queue
