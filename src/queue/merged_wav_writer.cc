/*
 * Writes one merged WAV progressively through an AtomicFile temporary. create writes a header for
 * zero samples, and append adds 16-bit samples in little-endian order and counts them. rewind
 * truncates back to an earlier count, and commit overwrites the header with the final count before
 * AtomicFile's commit.
 */
#include "queue/merged_wav_writer.h"

#include <sys/stat.h>

#include <bit>
#include <vector>

#include "audio/wav.h"

namespace lumarelle::queue {

namespace {

bool is_directory_entry(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<MergedWavWriter> MergedWavWriter::create(const std::filesystem::path& target) {
  constexpr int kMaxNames = 1000;
  std::filesystem::path temporary = temporary_path(target);
  auto file = AtomicFile::create(target, temporary);
  // Retries only while creation failed and the current name is itself a directory (lstat, so a
  // link to one does not count), trying at most 999 other names.
  for (int n = 1; !file && n < kMaxNames && is_directory_entry(temporary); ++n) {
    temporary = target.parent_path() / (target.stem().string() + "-" + std::to_string(n) + ".tmp");
    file = AtomicFile::create(target, temporary);
  }
  if (!file) return Err(file.error());
  if (auto r = file->append(audio::wav_header(0)); !r) {
    file->discard();
    return Err(r.error());
  }
  return MergedWavWriter(std::move(*file));
}

Result<void> MergedWavWriter::append(std::span<const int16_t> samples) {
  // On a little-endian host the samples' memory already has the WAV byte order; otherwise each
  // sample is split low byte first.
  if constexpr (std::endian::native == std::endian::little) {
    auto r = file_.append({reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2});
    if (!r) return r;
  } else {
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (int16_t s : samples) {
      const auto u = static_cast<uint16_t>(s);
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    if (auto r = file_.append(bytes); !r) return r;
  }
  samples_ += samples.size();
  return {};
}

Result<void> MergedWavWriter::rewind(uint64_t samples) {
  if (samples >= samples_) return {};
  // Rewinding to 1000 samples truncates the file to the header plus 2000 bytes.
  if (auto r = file_.truncate(audio::WAV_HEADER_BYTES + samples * 2); !r) return r;
  samples_ = samples;
  return {};
}

Result<void> MergedWavWriter::commit() {
  if (auto r = file_.write_at(0, audio::wav_header(samples_)); !r) return r;
  return file_.commit();
}

}  // namespace lumarelle::queue
