// The SSSE3 kernel, for x86-64 CPUs with SSSE3 and POPCNT but no AVX2:
// 16-byte blocks with SSE2, Latin-1 bytes converted with SSSE3's byte
// shuffle. Built with -mssse3 -mpopcnt (client/CMakeLists.txt).
#include "latin1_shuffle.h"
#include "sse2_block.h"

#include "passes.h"

namespace {

struct Ssse3 : Sse2Block {
    static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_shuffled(o, p, high);
    }
};

} // namespace

// Constant-initialised: nothing of this file runs before the kernel is chosen.
extern constexpr TextKernel SSSE3_KERNEL = {"ssse3", measure<Ssse3>, escape<Ssse3>};
