#include "queue/merged_wav_writer.h"

#include <array>
#include <bit>
#include <vector>

#include "audio/wav.h"

namespace lumarelle::queue {
namespace {

// Offsets of the two size fields of the 44-byte header.
constexpr uint64_t kRiffSizeAt = 4;
constexpr uint64_t kDataSizeAt = 40;

std::array<uint8_t, 4> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

Result<MergedWavWriter> MergedWavWriter::create(const std::filesystem::path& target) {
  auto file = AtomicFile::create(target, temporary_path(target));
  if (!file) return Err(file.error());
  if (auto r = file->append(audio::encode_wav({})); !r) {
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

Result<void> MergedWavWriter::commit() {
  // The same 32-bit sizes audio::encode_wav writes for this many samples.
  const auto data_bytes = static_cast<uint32_t>(samples_ * 2);
  if (auto r = file_.write_at(kRiffSizeAt, le32(36 + data_bytes)); !r) return r;
  if (auto r = file_.write_at(kDataSizeAt, le32(data_bytes)); !r) return r;
  return file_.commit();
}

}  // namespace lumarelle::queue
