// The lane kernels compiled for AVX2.
#include "simd/prelude.hpp"

#if defined(__x86_64__)
#define KESTRINE_TARGET avx2
KESTRINE_TARGET_BEGIN("avx2")
#include "simd/lanes_avx2.hpp"
#include "simd/target_body.hpp"
KESTRINE_TARGET_END
#endif
