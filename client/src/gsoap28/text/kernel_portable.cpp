// The portable kernel: the kinds of the bytes of a block found one byte at a
// time, with no vector instructions; built on every architecture, and the
// one that CPUs without the x86-64 kernels' instructions get.
#include "passes.h"

namespace {

// Bytes past the terminator are not read, so blocks need no alignment.
struct Bytes {
    static const size_t WIDTH = 16;
    static const size_t ALIGNMENT = 1;
    static Kinds block(const unsigned char *p)
    {
        Kinds k = {0, 0, 0, 0};
        for (size_t i = 0; i < WIDTH; ++i) {
            uint64_t bit = uint64_t(1) << i;
            unsigned char c = p[i];
            if (c == '\0') {
                k.end = bit;
                break;
            }
            if (c >= 0x80)
                k.high |= bit;
            else if (c == '<' || c == '>')
                k.three |= bit;
            else if (reference_for(c) != nullptr)
                k.four |= bit;
        }
        return k;
    }
    static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_bytes(o, p, high);
    }
};

} // namespace

extern constexpr TextKernel PORTABLE_KERNEL = {"portable", measure<Bytes>, escape<Bytes>};
