// The AVX2 kernel: 32-byte blocks with AVX2, Latin-1 bytes converted with
// SSSE3's byte shuffle. Built with -mavx2 -mpopcnt (client/CMakeLists.txt).
#include "latin1_shuffle.h"

#include "passes.h"

#include <immintrin.h>

namespace {

inline __m256i equal32(__m256i v, char c)
{
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

inline uint64_t bits32(__m256i marks)
{
    return static_cast<uint32_t>(_mm256_movemask_epi8(marks));
}

struct Avx2 {
    static const size_t WIDTH = 32;
    static const size_t ALIGNMENT = WIDTH;
    READS_WHOLE_BLOCKS static Kinds block(const unsigned char *p)
    {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        Kinds k;
        // As in sse2_block.h, 32 bytes at a time.
        k.high = bits32(v);
        k.three = bits32(equal32(_mm256_or_si256(v, _mm256_set1_epi8(2)), '>'));
        k.four = bits32(_mm256_or_si256(equal32(v, '&'), _mm256_or_si256(equal32(v, '\r'), equal32(v, '\n'))));
        k.end = bits32(equal32(v, '\0'));
        return k;
    }
    static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_shuffled(o, p, high);
    }
};

} // namespace

// Constant-initialised: nothing of this file runs before the kernel is chosen.
extern constexpr TextKernel AVX2_KERNEL = {"avx2", measure<Avx2>, escape<Avx2>};
