// The UTF-8 form of the Latin-1 bytes of a stretch, 16 bytes at a time with
// SSSE3's byte shuffle: for the SSSE3 and AVX2 kernels, whose files are
// built with SSSE3.
#ifndef CLIENT_TEXT_LATIN1_SHUFFLE_H
#define CLIENT_TEXT_LATIN1_SHUFFLE_H

#include "kinds.h"

#include <immintrin.h>

// Internal linkage, as in kinds.h.
namespace {

// For 8 Latin-1 bytes laid out as 8 pairs (lead, trail) of UTF-8 bytes: the
// bytes of the pairs to keep, by the mask of the bytes 0x80-0xFF (an ASCII
// byte keeps only its lead, itself), and how many they are beyond 8.
struct Latin1Picks {
    alignas(16) unsigned char pick[256][16];
    unsigned char extra[256];
    constexpr Latin1Picks() : pick(), extra()
    {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned n = 0;
            for (unsigned i = 0; i < 8; ++i) {
                pick[m][n++] = static_cast<unsigned char>(2 * i);
                if ((m >> i) & 1)
                    pick[m][n++] = static_cast<unsigned char>(2 * i + 1);
            }
            extra[m] = static_cast<unsigned char>(n - 8);
            for (; n < 16; ++n)
                pick[m][n] = 0x80;
        }
    }
};
constexpr Latin1Picks LATIN1_PICKS;

// The UTF-8 form of 8 Latin-1 bytes laid out as pairs, of which `high`
// marks the bytes 0x80-0xFF: stored 16 bytes; returns where the form ends.
inline unsigned char *put_pairs(unsigned char *o, __m128i pairs, unsigned high)
{
    __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i *>(LATIN1_PICKS.pick[high]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(pairs, pick));
    return o + 8 + LATIN1_PICKS.extra[high];
}

// The stretch at p with each byte that `high` marks as its two UTF-8 bytes:
// 0x80-0xBF become C2 and the byte, 0xC0-0xFF C3 and the byte less 0x40.
// Writes up to 24 bytes past the form.
inline void latin1_shuffled(unsigned char *o, const unsigned char *p, uint64_t high)
{
    for (size_t i = 0; i < STRETCH; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i two = _mm_cmplt_epi8(v, _mm_setzero_si128());
        __m128i from_c0 = _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xBF)));
        __m128i lead = _mm_or_si128(_mm_and_si128(two, _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(0xC2)), from_c0)),
                                    _mm_andnot_si128(two, v));
        __m128i trail = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xBF)));
        o = put_pairs(o, _mm_unpacklo_epi8(lead, trail), static_cast<unsigned>(high >> i) & 0xFF);
        o = put_pairs(o, _mm_unpackhi_epi8(lead, trail), static_cast<unsigned>(high >> (i + 8)) & 0xFF);
    }
}

} // namespace

#endif
