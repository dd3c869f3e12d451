// Everything a target's translation unit includes before it switches the
// instruction set. Standard and project headers must be parsed here, for the
// baseline: an inline function they define would otherwise be compiled for
// AVX in one translation unit and could be the copy the linker keeps for all
// of them. The lane headers (simd/*_lanes.hpp) are the opposite: they are
// included after the switch and define everything in the target's own
// namespace, so that no symbol can come from two instruction sets (the
// symbol check of scripts/check-target-symbols proves it for every build).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "camera.hpp"
#include "deformation.hpp"
#include "dic_sampling.hpp"
#include "observations.hpp"
#include "pair.hpp"
#include "simd/target_kernels.hpp"
#include "simd/target_switch.hpp"
#include "tracks.hpp"
#include "algebra.hpp"
#include "views.hpp"
