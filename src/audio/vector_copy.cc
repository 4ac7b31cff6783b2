#include "audio/vector_copy.h"

#include <atomic>
#include <cstdlib>

namespace lumarelle::audio {
namespace {

bool cpu_has_avx2() {
  // Safe also before the run time's own processor detection has run (a static initialiser).
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Picked on the first call; tests may replace it.
std::atomic<VectorCopy>& active_copy() {
  static std::atomic<VectorCopy> copy{cpu_has_avx2() ? VectorCopy::avx2 : VectorCopy::baseline};
  return copy;
}

}  // namespace

bool vector_copy_supported(VectorCopy copy) {
  return copy == VectorCopy::baseline || cpu_has_avx2();
}

VectorCopy vector_copy() {
  return active_copy().load(std::memory_order_relaxed);
}

VectorCopy force_vector_copy_for_testing(VectorCopy copy) {
  // Running AVX2 code on a processor without it would end the process with SIGILL anyway; say
  // so plainly instead.
  if (!vector_copy_supported(copy)) std::abort();
  return active_copy().exchange(copy, std::memory_order_relaxed);
}

}  // namespace lumarelle::audio
