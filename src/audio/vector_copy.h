// The signal path's hot loops (the resampler's filter kernel, the stereo downmix) are compiled
// twice: once for AVX2 and once for the baseline x86-64 target. Neither copy fuses multiply and
// add, and both keep the order of every sum, so both give the same bits; AVX2 is only faster.
//
// The copy is picked on first use from what the processor supports, and each loop branches on
// it in ordinary code: no loader-resolved ifunc, which ThreadSanitizer builds cannot run (the
// loader would call the picking code before the sanitizer's run time is set up). Tests force
// one copy to check each against the plain computation on a machine that would otherwise run
// only one.
#pragma once

#include <atomic>

namespace lumarelle::audio {

enum class VectorCopy { baseline, avx2 };

namespace detail {
// 0 until the first use picks a copy, then 1 + the copy.
extern std::atomic<int> active_vector_copy;
VectorCopy pick_vector_copy();
}  // namespace detail

// Whether this processor can run `copy`.
bool vector_copy_supported(VectorCopy copy);

// The copy the loops run now. Any thread: a relaxed atomic read.
inline VectorCopy vector_copy() {
  const int active = detail::active_vector_copy.load(std::memory_order_relaxed);
  if (active == 0) [[unlikely]] {
    return detail::pick_vector_copy();
  }
  return static_cast<VectorCopy>(active - 1);
}

// For tests only: makes every later call of the loops run `copy`, which the processor must
// support, and returns the copy that ran before (to restore it). Not for use while a stream
// runs; the product never calls it.
VectorCopy force_vector_copy_for_testing(VectorCopy copy);

}  // namespace lumarelle::audio
