// A gather whose index register is ymm4 must read the lanes it names. The
// index field of a vector SIB byte names a vector register, so 100b is ymm4;
// in an ordinary SIB byte the same field means "no index". An emulator that
// applies the ordinary rule reads base + displacement in every lane, and the
// AVX2 kernels then change their bits whenever the compiler allocates ymm4
// to a gather index (qemu-x86_64 7.2 does this; 10.0 reads the lanes).
//
// Exits 0 when every index register gathers correctly, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const double kData[4] = {10.0, 11.0, 12.0, 13.0};
const std::int64_t kOffsets[4] = {24, 16, 8, 0};  // bytes: elements 3, 2, 1, 0

// vgatherqpd with its byte offsets in the named register; the mask is all ones.
#define GATHER_WITH(INDEX, MASK, DEST, result)                                          \
    __asm__ volatile("vmovdqu %1, %%" INDEX "\n\t"                                      \
                     "vpcmpeqd %%" MASK ", %%" MASK ", %%" MASK "\n\t"                  \
                     "vxorpd %%" DEST ", %%" DEST ", %%" DEST "\n\t"                    \
                     "vgatherqpd %%" MASK ", (%2, %%" INDEX ", 1), %%" DEST "\n\t"      \
                     "vmovupd %%" DEST ", %0\n\t"                                       \
                     "vzeroupper"                                                       \
                     : "=m"(result)                                                     \
                     : "m"(kOffsets), "r"(kData)                                        \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",  \
                       "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",     \
                       "xmm15", "memory")

bool check(const char* index, const double (&got)[4]) {
    const double want[4] = {13.0, 12.0, 11.0, 10.0};
    const bool ok = std::memcmp(got, want, sizeof want) == 0;
    std::printf("index in %-5s %g %g %g %g%s\n", index, got[0], got[1], got[2], got[3],
                ok ? "" : "   (want 13 12 11 10)");
    return ok;
}

}  // namespace

int main() {
    double r[16][4];
    GATHER_WITH("ymm0", "ymm1", "ymm2", r[0]);
    GATHER_WITH("ymm1", "ymm0", "ymm2", r[1]);
    GATHER_WITH("ymm2", "ymm0", "ymm1", r[2]);
    GATHER_WITH("ymm3", "ymm0", "ymm1", r[3]);
    GATHER_WITH("ymm4", "ymm0", "ymm1", r[4]);
    GATHER_WITH("ymm5", "ymm0", "ymm1", r[5]);
    GATHER_WITH("ymm6", "ymm0", "ymm1", r[6]);
    GATHER_WITH("ymm7", "ymm0", "ymm1", r[7]);
    GATHER_WITH("ymm8", "ymm0", "ymm1", r[8]);
    GATHER_WITH("ymm9", "ymm0", "ymm1", r[9]);
    GATHER_WITH("ymm10", "ymm0", "ymm1", r[10]);
    GATHER_WITH("ymm11", "ymm0", "ymm1", r[11]);
    GATHER_WITH("ymm12", "ymm0", "ymm1", r[12]);
    GATHER_WITH("ymm13", "ymm0", "ymm1", r[13]);
    GATHER_WITH("ymm14", "ymm0", "ymm1", r[14]);
    GATHER_WITH("ymm15", "ymm0", "ymm1", r[15]);
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "ymm%d", i);
        ok = check(name, r[i]) && ok;
    }
    return ok ? 0 : 1;
}
