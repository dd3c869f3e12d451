// Runs one instruction of the named set and exits 0. On a CPU without that
// set it must die of SIGILL: the emulated runs rely on this to prove that no
// instruction of a higher set ran. The CPU's feature bits are not consulted.
//
// Usage: instruction_probe avx|avx2|avx512f
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s avx|avx2|avx512f\n", argv[0]);
        return 2;
    }
    const char* set = argv[1];
    if (std::strcmp(set, "avx") == 0) {
        __asm__ volatile("vxorpd %%ymm0, %%ymm0, %%ymm0\n\tvzeroupper" ::: "xmm0");
    } else if (std::strcmp(set, "avx2") == 0) {
        __asm__ volatile("vpaddq %%ymm0, %%ymm0, %%ymm0\n\tvzeroupper" ::: "xmm0");
    } else if (std::strcmp(set, "avx512f") == 0) {
        __asm__ volatile("vpxorq %%zmm0, %%zmm0, %%zmm0\n\tvzeroupper" ::: "xmm0");
    } else {
        std::fprintf(stderr, "unknown instruction set %s\n", set);
        return 2;
    }
    std::printf("%s ran\n", set);
    return 0;
}
