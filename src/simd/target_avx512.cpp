// The lane kernels compiled for AVX-512 (the foundation set).
#include "simd/prelude.hpp"

#if defined(__x86_64__)
#define KESTRINE_TARGET avx512
KESTRINE_TARGET_BEGIN("avx512f")
#include "simd/lanes_avx512.hpp"
#include "simd/target_body.hpp"
KESTRINE_TARGET_END
#endif
