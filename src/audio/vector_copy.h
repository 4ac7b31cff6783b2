// The signal path's hot loops (the resampler's filter kernel, the stereo downmix) are compiled
// twice: once for AVX2 and once for the baseline x86-64 target. Neither copy fuses multiply and
// add, and both keep the order of every sum, so both give the same bits; AVX2 is only faster.
//
// The copy is picked on first use from what the processor supports, by a plain branch in
// ordinary code (no loader-resolved ifunc, which ThreadSanitizer builds cannot run: the loader
// would call the picking code before the sanitizer's run time is set up). Tests force one copy
// to check each against the plain computation on a machine that would otherwise run only one.
#pragma once

namespace lumarelle::audio {

enum class VectorCopy { baseline, avx2 };

// Whether this processor can run `copy`.
bool vector_copy_supported(VectorCopy copy);

// The copy the loops run now. Any thread; a relaxed atomic read.
VectorCopy vector_copy();

// For tests only: makes every later call of the loops run `copy`, which the processor must
// support, and returns the copy that ran before (to restore it). Not for use while a stream
// runs; the product never calls it.
VectorCopy force_vector_copy_for_testing(VectorCopy copy);

}  // namespace lumarelle::audio
