// The kinds of the bytes of a 16-byte block with SSE2, which every x86-64
// CPU has: the blocks of the SSE2 and SSSE3 kernels.
#ifndef CLIENT_TEXT_SSE2_BLOCK_H
#define CLIENT_TEXT_SSE2_BLOCK_H

#include "kinds.h"

#include <immintrin.h>

// Internal linkage, as in kinds.h.
namespace {

inline uint64_t bits16(__m128i marks)
{
    return static_cast<uint16_t>(_mm_movemask_epi8(marks));
}

inline __m128i equal16(__m128i v, char c)
{
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

struct Sse2Block {
    static const size_t WIDTH = 16;
    static const size_t ALIGNMENT = WIDTH;
    READS_WHOLE_BLOCKS static Kinds block(const unsigned char *p)
    {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        Kinds k;
        // The sign bit of each byte marks 0x80-0xFF; '<' and '>' differ
        // only in bit 1.
        k.high = bits16(v);
        k.three = bits16(equal16(_mm_or_si128(v, _mm_set1_epi8(2)), '>'));
        k.four = bits16(_mm_or_si128(equal16(v, '&'), _mm_or_si128(equal16(v, '\r'), equal16(v, '\n'))));
        k.end = bits16(equal16(v, '\0'));
        return k;
    }
};

} // namespace

#endif
