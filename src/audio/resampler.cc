#include "audio/resampler.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "audio/convert.h"

namespace lumarelle {
namespace {

constexpr size_t kTaps = 31;
constexpr float kCutoffHz = 7200.0f;  // below the 8000 Hz limit of the 16000 Hz output

}  // namespace

Resampler::Resampler(uint32_t rate) {
  const uint32_t r = rate == 0 ? 1 : rate;
  if (rate > audio::MIX_RATE) {
    taps_ = audio::lowpass_taps(kTaps, kCutoffHz / static_cast<float>(r));
    history_.assign(kTaps - 1, 0.0f);
  }
  ratio_ = static_cast<double>(r) / static_cast<double>(audio::MIX_RATE);
}

void Resampler::filter(std::span<const float> in, std::vector<float>& x) {
  const size_t taps = taps_.size();
  std::vector<float> buf = std::move(history_);
  buf.insert(buf.end(), in.begin(), in.end());
  // filtered[i] = sum over k of buf[i + k] * taps[L - 1 - k]: a true convolution (the taps
  // applied reversed), each sum accumulated from -0.0 in order of k. The loops run k outside
  // and i inside so that many sums advance together; each sum still sees its terms in the
  // same order, so the result is the same bits.
  const size_t first = x.size();
  x.resize(first + in.size(), -0.0f);
  float* filtered = x.data() + first;
  for (size_t k = 0; k < taps; ++k) {
    const float tap = taps_[taps - 1 - k];
    const float* src = buf.data() + k;
    for (size_t i = 0; i < in.size(); ++i)
      filtered[i] += src[i] * tap;
  }
  buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(taps - 1));
  history_ = std::move(buf);
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (in.empty()) return;
  if (ratio_ == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // x = the previous block's last filtered sample, then this block filtered.
  std::vector<float> x;
  x.reserve(in.size() + 1);
  if (last_) x.push_back(*last_);
  if (taps_.empty()) {
    x.insert(x.end(), in.begin(), in.end());
  } else {
    filter(in, x);
  }
  const double e = static_cast<double>(x.size() - 1);
  while (pos_ < e) {
    const size_t i = pos_ <= 0.0 ? 0 : static_cast<size_t>(std::floor(pos_));
    const float t = static_cast<float>(pos_ - static_cast<double>(i));
    out.push_back((1.0f - t) * x[i] + t * x[i + 1]);
    pos_ += ratio_;
  }
  pos_ -= e;
  last_ = x.back();
}

}  // namespace lumarelle
