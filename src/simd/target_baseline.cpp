// The lane kernels compiled for the baseline: SSE2 on x86-64, portable vector
// code elsewhere. No instruction-set switch: every CPU runs this.
#include "simd/prelude.hpp"

#define KESTRINE_TARGET baseline
#include "simd/lanes_baseline.hpp"
#include "simd/target_body.hpp"
