#include "queue/merged_wav_writer.h"

#include <bit>
#include <vector>

#include "audio/wav.h"

namespace lumarelle::queue {

Result<MergedWavWriter> MergedWavWriter::create(const std::filesystem::path& target) {
  auto file = AtomicFile::create(target, temporary_path(target));
  if (!file) return Err(file.error());
  if (auto r = file->append(audio::wav_header(0)); !r) {
    file->discard();
    return Err(r.error());
  }
  return MergedWavWriter(std::move(*file));
}

Result<void> MergedWavWriter::append(std::span<const int16_t> samples) {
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
  if (auto r = file_.truncate(audio::WAV_HEADER_BYTES + samples * 2); !r) return r;
  samples_ = samples;
  return {};
}

Result<void> MergedWavWriter::commit() {
  if (auto r = file_.write_at(0, audio::wav_header(samples_)); !r) return r;
  return file_.commit();
}

}  // namespace lumarelle::queue
