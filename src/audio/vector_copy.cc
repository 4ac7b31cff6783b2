#include "audio/vector_copy.h"

#include <cstdlib>

namespace lumarelle::audio {
namespace {

bool cpu_has_avx2() {
  // Safe also before the run time's own processor detection has run (a static initialiser).
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

int encode(VectorCopy copy) {
  return 1 + static_cast<int>(copy);
}

}  // namespace

namespace detail {

constinit std::atomic<int> active_vector_copy{0};

VectorCopy pick_vector_copy() {
  const VectorCopy best = cpu_has_avx2() ? VectorCopy::avx2 : VectorCopy::baseline;
  // Threads that race here pick the same copy; a copy a test forced meanwhile stays.
  int expected = 0;
  if (active_vector_copy.compare_exchange_strong(expected, encode(best),
                                                 std::memory_order_relaxed)) {
    return best;
  }
  return static_cast<VectorCopy>(expected - 1);
}

}  // namespace detail

bool vector_copy_supported(VectorCopy copy) {
  return copy == VectorCopy::baseline || cpu_has_avx2();
}

VectorCopy force_vector_copy_for_testing(VectorCopy copy) {
  // AVX2 code on a processor without it would end the process with SIGILL anyway; fail plainly.
  if (!vector_copy_supported(copy)) std::abort();
  const VectorCopy before = vector_copy();
  detail::active_vector_copy.store(encode(copy), std::memory_order_relaxed);
  return before;
}

}  // namespace lumarelle::audio
