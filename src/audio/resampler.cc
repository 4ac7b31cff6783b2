#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/convert.h"
#include "audio/vector_copy.h"

namespace lumarelle {
namespace {

constexpr size_t kTaps = 31;
constexpr float kCutoffHz = 7200.0f;  // below the 8000 Hz limit of the 16000 Hz output
// Whole-number ratios up to this one compute only the filtered samples they read.
constexpr double kMaxStride = 16.0;
// A filtered sample whose inputs are all finite and at most this large is finite: its 31
// products of taps below 1 in magnitude, and their partial sums, stay far below the largest
// float.
constexpr float kTameLimit = 1e36f;

// Eight floats in one vector: one AVX register, or two SSE registers on the baseline target.
// Only ever a local variable, never passed to or returned from a function.
typedef float Floats8 __attribute__((vector_size(32)));
typedef int Ints8 __attribute__((vector_size(32)));
constexpr Floats8 kMinusZero8 = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};

// out[j] = the sum over k of base[offsets[k] + j] * taps[k], for j from 0 to count - 1. Each
// sum starts from -0.0 and adds its products in order of k, every product rounded before it
// is added (separate multiply and add); the lanes of a vector are independent sums, so the
// vector width changes no bit. Up to 32 sums stay in registers across all taps. Inlined into
// each copy below, which compiles it for its own target.
[[gnu::always_inline]] inline void convolve_loop(const float* base, const size_t* offsets,
                                                 const float* taps, size_t n_taps, float* out,
                                                 size_t count) {
  size_t j = 0;
  for (; j + 32 <= count; j += 32) {
    Floats8 a0 = kMinusZero8, a1 = kMinusZero8, a2 = kMinusZero8, a3 = kMinusZero8;
    for (size_t k = 0; k < n_taps; ++k) {
      const float* p = base + offsets[k] + j;
      const float t = taps[k];
      Floats8 v0, v1, v2, v3;
      std::memcpy(&v0, p, sizeof v0);
      std::memcpy(&v1, p + 8, sizeof v1);
      std::memcpy(&v2, p + 16, sizeof v2);
      std::memcpy(&v3, p + 24, sizeof v3);
      a0 = a0 + v0 * t;
      a1 = a1 + v1 * t;
      a2 = a2 + v2 * t;
      a3 = a3 + v3 * t;
    }
    std::memcpy(out + j, &a0, sizeof a0);
    std::memcpy(out + j + 8, &a1, sizeof a1);
    std::memcpy(out + j + 16, &a2, sizeof a2);
    std::memcpy(out + j + 24, &a3, sizeof a3);
  }
  for (; j + 8 <= count; j += 8) {
    Floats8 a = kMinusZero8;
    for (size_t k = 0; k < n_taps; ++k) {
      Floats8 v;
      std::memcpy(&v, base + offsets[k] + j, sizeof v);
      a = a + v * taps[k];
    }
    std::memcpy(out + j, &a, sizeof a);
  }
  for (; j < count; ++j) {
    float acc = -0.0f;
    for (size_t k = 0; k < n_taps; ++k)
      acc += base[offsets[k] + j] * taps[k];
    out[j] = acc;
  }
}

[[gnu::target("avx2")]] void convolve_avx2(const float* base, const size_t* offsets,
                                           const float* taps, size_t n_taps, float* out,
                                           size_t count) {
  convolve_loop(base, offsets, taps, n_taps, out, count);
}

void convolve_baseline(const float* base, const size_t* offsets, const float* taps, size_t n_taps,
                       float* out, size_t count) {
  convolve_loop(base, offsets, taps, n_taps, out, count);
}

void convolve(const float* base, const size_t* offsets, const float* taps, size_t n_taps,
              float* out, size_t count) {
  if (audio::vector_copy() == audio::VectorCopy::avx2) {
    convolve_avx2(base, offsets, taps, n_taps, out, count);
  } else {
    convolve_baseline(base, offsets, taps, n_taps, out, count);
  }
}

// Whether every sample lies in [-limit, limit] (a NaN does not).
[[gnu::always_inline]] inline bool all_within_loop(const float* p, size_t n, float limit) {
  const Floats8 high = kMinusZero8 + limit;
  const Floats8 low = kMinusZero8 - limit;
  Ints8 ok = ~Ints8{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 v;
    std::memcpy(&v, p + i, sizeof v);
    ok &= (v <= high) & (v >= low);
  }
  bool within = true;
  for (size_t lane = 0; lane < 8; ++lane)
    within = within && ok[lane] != 0;
  for (; i < n; ++i)
    within = within && p[i] <= limit && p[i] >= -limit;
  return within;
}

[[gnu::target("avx2")]] bool all_within_avx2(const float* p, size_t n, float limit) {
  return all_within_loop(p, n, limit);
}

bool all_within_baseline(const float* p, size_t n, float limit) {
  return all_within_loop(p, n, limit);
}

bool all_within(const float* p, size_t n, float limit) {
  return audio::vector_copy() == audio::VectorCopy::avx2 ? all_within_avx2(p, n, limit)
                                                         : all_within_baseline(p, n, limit);
}

// Rows of S samples into S phases of `rows` samples each: phases[r * rows + q] = rows_in[q * S +
// r].
template <size_t S>
void split_phases(const float* rows_in, size_t rows, float* phases) {
  for (size_t q = 0; q < rows; ++q) {
    for (size_t r = 0; r < S; ++r)
      phases[r * rows + q] = rows_in[q * S + r];
  }
}

}  // namespace

Resampler::Resampler(uint32_t rate) {
  const uint32_t r = rate == 0 ? 1 : rate;
  if (rate > audio::MIX_RATE) {
    taps_ = audio::lowpass_taps(kTaps, kCutoffHz / static_cast<float>(r));
    history_.assign(kTaps - 1, 0.0f);
    reversed_.assign(taps_.rbegin(), taps_.rend());
  }
  ratio_ = static_cast<double>(r) / static_cast<double>(audio::MIX_RATE);
  if (!taps_.empty() && ratio_ >= 2.0 && ratio_ <= kMaxStride && ratio_ == std::floor(ratio_)) {
    stride_ = static_cast<size_t>(ratio_);
  }
}

float Resampler::filtered_at(size_t i) const {
  float acc = -0.0f;
  for (size_t k = 0; k < reversed_.size(); ++k)
    acc += buf_[i + k] * reversed_[k];
  return acc;
}

bool Resampler::filter(std::span<const float> in) {
  // filtered[i] = sum over k of buf[i + k] * taps[L - 1 - k]: a true convolution (the taps
  // applied reversed), buf being the history followed by the block.
  const size_t taps = taps_.size();
  const size_t n = in.size();
  const size_t skip = last_ ? 1 : 0;
  buf_.assign(history_.begin(), history_.end());
  buf_.insert(buf_.end(), in.begin(), in.end());
  std::copy(buf_.end() - static_cast<std::ptrdiff_t>(taps - 1), buf_.end(), history_.begin());
  x_.resize(skip + n);
  if (last_) x_[0] = *last_;
  float* filtered = x_.data() + skip;
  offsets_.resize(taps);

  if (stride_ == 0 || pos_ != std::floor(pos_)) {
    for (size_t k = 0; k < taps; ++k)
      offsets_[k] = k;
    convolve(buf_.data(), offsets_.data(), reversed_.data(), taps, filtered, n);
    return false;
  }

  // The interpolation reads x at pos_, pos_ + s, ... below x_.size() - 1, all whole numbers,
  // and the next block reads the final filtered sample as last_. Position 0 with a last_ is
  // last_ itself.
  const size_t s = stride_;
  const size_t first =
      static_cast<size_t>(pos_) < skip ? static_cast<size_t>(pos_) + s : static_cast<size_t>(pos_);
  const size_t f0 = first - skip;  // the first filtered sample read
  const size_t count = f0 + 1 < n ? (n - 2 - f0) / s + 1 : 0;
  // Phase r holds buf[r], buf[r + s], ...: the inputs of filtered samples f0, f0 + s, ... at
  // tap k are consecutive in phase (f0 + k) % s.
  const size_t phase_len = (buf_.size() + s - 1) / s;
  buf_.resize(phase_len * s, 0.0f);  // whole rows; the padding is never read
  phases_.resize(s * phase_len);
  switch (s) {
    case 2:
      split_phases<2>(buf_.data(), phase_len, phases_.data());
      break;
    case 3:
      split_phases<3>(buf_.data(), phase_len, phases_.data());
      break;
    case 6:
      split_phases<6>(buf_.data(), phase_len, phases_.data());
      break;
    default:
      for (size_t q = 0; q < phase_len; ++q) {
        for (size_t r = 0; r < s; ++r)
          phases_[r * phase_len + q] = buf_[q * s + r];
      }
  }
  for (size_t k = 0, r = f0 % s, q = f0 / s; k < taps; ++k) {
    offsets_[k] = r * phase_len + q;
    if (++r == s) {
      r = 0;
      ++q;
    }
  }
  picked_.resize(count);
  convolve(phases_.data(), offsets_.data(), reversed_.data(), taps, picked_.data(), count);
  for (size_t j = 0; j < count; ++j)
    filtered[f0 + j * s] = picked_[j];
  filtered[n - 1] = filtered_at(n - 1);
  return true;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (in.empty()) return;
  if (ratio_ == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // x = the previous block's last filtered sample, then this block filtered.
  bool sparse = false;
  if (taps_.empty()) {
    x_.clear();
    if (last_) x_.push_back(*last_);
    x_.insert(x_.end(), in.begin(), in.end());
  } else {
    sparse = filter(in);
  }
  const size_t skip = last_ ? 1 : 0;
  const float* x = x_.data();
  const double e = static_cast<double>(x_.size() - 1);
  // At a sparse position t is 0, so the output is 1 * x[i] + 0 * x[i + 1]. The second product
  // is a zero that changes the sum only when x[i] is -0 (the sum's sign then comes from
  // x[i + 1]), or a NaN when x[i + 1] is not finite, which the inputs rule out when they are
  // tame. Otherwise x[i + 1] may be taken as +0 without computing it.
  const bool tame = sparse && all_within(buf_.data(), buf_.size(), kTameLimit);
  // The output count is known only by stepping the position as below; write into room for
  // the estimate and grow in the (rounding) case that it falls short.
  size_t o = out.size();
  out.resize(o + (pos_ < e ? static_cast<size_t>((e - pos_) / ratio_) : 0) + 2);
  float* dst = out.data();
  double pos = pos_;
  while (pos < e) {
    // pos is never negative, so truncation is its floor.
    const size_t i = pos <= 0.0 ? 0 : static_cast<size_t>(static_cast<int64_t>(pos));
    const float t = static_cast<float>(pos - static_cast<double>(i));
    float next = 0.0f;
    if (!sparse) {
      next = x[i + 1];
    } else if (!tame || (x[i] == 0.0f && std::signbit(x[i]))) {
      next = filtered_at(i + 1 - skip);
    }
    if (o == out.size()) {
      out.resize(o + 16);
      dst = out.data();
    }
    dst[o++] = (1.0f - t) * x[i] + t * next;
    pos += ratio_;
  }
  out.resize(o);
  pos_ = pos - e;
  last_ = x_.back();
}

}  // namespace lumarelle
