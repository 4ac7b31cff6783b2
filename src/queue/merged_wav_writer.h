// MergedWavWriter: writes one merged WAV file progressively, a piece of samples at a time, so
// that merging never holds more than a piece of one chunk in memory. The finished file is byte
// for byte what audio::encode_wav of all the samples gives: audio::wav_header(0) is written
// first and overwritten with the header for the final sample count before the file is flushed
// and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "queue/atomic_file.h"

namespace lumarelle::queue {

class MergedWavWriter {
 public:
  // Opens `temporary_path(target)` and writes the header. A directory standing at that name
  // (which no write can remove) is left alone, and the next free name of the form
  // "<target stem>-1.tmp", "-2" ... is taken instead, so that it never blocks a merge.
  static Result<MergedWavWriter> create(const std::filesystem::path& target);

  // Appends samples after those written so far.
  Result<void> append(std::span<const int16_t> samples);
  // The number of samples written so far.
  uint64_t samples() const { return samples_; }
  // Drops every sample after the first `samples` (a chunk that failed part-way through).
  Result<void> rewind(uint64_t samples);
  // Fills in the sizes, flushes, renames onto the target and flushes the directory.
  Result<void> commit();
  // Whether commit() has put the file in place, even though it answered a failed flush of
  // the directory after the rename.
  bool in_place() const { return file_.in_place(); }
  // Deletes the temporary file; the target is untouched.
  void discard() { file_.discard(); }

 private:
  explicit MergedWavWriter(AtomicFile file) : file_(std::move(file)) {}

  AtomicFile file_;
  uint64_t samples_ = 0;  // samples written so far
};

}  // namespace lumarelle::queue
