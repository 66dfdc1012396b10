// The SSE2 kernel, for x86-64 CPUs without SSSE3 and POPCNT: 16-byte blocks
// with SSE2, Latin-1 bytes converted one at a time. Built with the x86-64
// baseline flags alone.
#include "sse2_block.h"

#include "passes.h"

namespace {

struct Sse2 : Sse2Block {
    static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_bytes(o, p, high);
    }
};

} // namespace

extern constexpr TextKernel SSE2_KERNEL = {"sse2", measure<Sse2>, escape<Sse2>};
