#include "simd/targets.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace kestrine {
namespace {

#if defined(__x86_64__)
// True when a child process executes the instruction without being stopped
// by SIGILL: what the CPU and the operating system allow, asked of them
// directly rather than of the detection under test.
bool runs(void (*instruction)()) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit no_core{0, 0};  // the expected SIGILL leaves no core file behind
        setrlimit(RLIMIT_CORE, &no_core);
        instruction();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void avx2_instruction() { __asm__ volatile("vpaddq %%ymm0, %%ymm0, %%ymm0" ::: "xmm0"); }
void avx512_instruction() { __asm__ volatile("vpaddq %%zmm0, %%zmm0, %%zmm0" ::: "xmm0"); }
#endif

// A target that is not offered where its instructions run leaves the CPU on
// a slower one (a compiler runtime's stub CPU model did exactly that); one
// offered where they do not run crashes the module.
TEST(KernelTargets, SupportedExactlyWhereTheirInstructionsRun) {
    for (const KernelTarget& target : kernel_targets()) {
        bool expected = true;
#if defined(__x86_64__)
        if (std::string_view(target.name) == "avx2") {
            expected = runs(avx2_instruction);
        } else if (std::string_view(target.name) == "avx512") {
            expected = runs(avx512_instruction);
        }
#endif
        EXPECT_EQ(target.supported(), expected) << target.name;
    }
}

}  // namespace
}  // namespace kestrine
