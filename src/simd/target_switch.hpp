// The instruction-set switch of a target's translation unit, spelled for GCC
// and Clang. Everything between KESTRINE_TARGET_BEGIN and KESTRINE_TARGET_END
// is compiled for the target and must live in its namespace,
// kestrine::simd::KESTRINE_TARGET: a function defined there under another
// target's name could be the one copy the linker keeps for every caller, and
// run instructions the CPU lacks. Headers shared by all targets are parsed
// before the switch (simd/prelude.hpp).
#pragma once

#define KESTRINE_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define KESTRINE_TARGET_BEGIN(features) \
    KESTRINE_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define KESTRINE_TARGET_END KESTRINE_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define KESTRINE_TARGET_BEGIN(features) \
    KESTRINE_PRAGMA(GCC push_options) KESTRINE_PRAGMA(GCC target(features))
#define KESTRINE_TARGET_END KESTRINE_PRAGMA(GCC pop_options)
#else
#error "a compiler with GCC's or Clang's target pragmas is needed"
#endif
