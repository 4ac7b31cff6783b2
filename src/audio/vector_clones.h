#ifndef LUMARELLE_AUDIO_VECTOR_CLONES_H_
#define LUMARELLE_AUDIO_VECTOR_CLONES_H_

// Marks a hot loop to be compiled twice, for AVX2 and for the baseline target, the copy being
// picked when the program loads (GNU ifunc). Neither copy uses FMA, so both give the same bits.
// ThreadSanitizer builds keep one copy: the loader runs the picking code before the sanitizer's
// run time is set up, and the instrumented code crashes there.
#if defined(__SANITIZE_THREAD__)
#define LUMARELLE_VECTOR_CLONES
#else
#define LUMARELLE_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

#endif  // LUMARELLE_AUDIO_VECTOR_CLONES_H_
