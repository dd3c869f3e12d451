// Prints the kernel target this CPU gets, as the module chooses it at import,
// so that a run under an emulated CPU can check the choice.
#include <cstdio>

#include "simd/targets.hpp"

int main() {
    std::printf("%s\n", kestrine::chosen_target().name);
    return 0;
}
