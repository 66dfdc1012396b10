// What every kernel builds on: the kinds of the bytes of a block or a
// stretch as bit masks, the counts taken from them, and the byte-by-byte
// conversion of Latin-1 bytes.
#ifndef CLIENT_TEXT_KINDS_H
#define CLIENT_TEXT_KINDS_H

#include "reference.h"
#include "text_passes.h"

#include <cstdint>
#include <cstring>

#define ALWAYS_INLINE __attribute__((always_inline)) inline
// The counting pass reads whole aligned blocks up to the one where the text
// ends: a block never crosses a page, so the bytes read beside the text are
// mapped, but they lie outside it, which the address checker would report.
// So neither it nor the reading of a block is checked (the send pass reads
// blocks only inside the text).
#define READS_WHOLE_BLOCKS __attribute__((no_sanitize("address")))

// Internal linkage: each kernel's file compiles these with its own CPU
// flags, and one copy shared between them would let the linker keep the one
// built for another CPU.
namespace {

// The kinds of the bytes of a block or a stretch, bit i for byte i.
struct Kinds {
    uint64_t high;  // 0x80-0xFF: one byte more, for the UTF-8 form
    uint64_t three; // '<' '>': "&lt;" "&gt;", three bytes more
    uint64_t four;  // '&' CR LF: "&amp;" "&#xD;" "&#xA;", four bytes more
    uint64_t end;   // the terminator
};

inline unsigned popcount(uint64_t bits)
{
    return static_cast<unsigned>(__builtin_popcountll(bits));
}

inline unsigned first(uint64_t bits)
{
    return static_cast<unsigned>(__builtin_ctzll(bits));
}

// Bits 0 to n - 1, for n up to 64.
inline uint64_t below(unsigned n)
{
    return n < 64 ? (uint64_t(1) << n) - 1 : ~uint64_t(0);
}

// Bits 0 to n - 1, for n below 64.
inline uint64_t before(unsigned n)
{
    return (uint64_t(1) << n) - 1;
}

// Bytes that the escaped forms add to those of `keep`.
ALWAYS_INLINE size_t added(const Kinds &k, uint64_t keep)
{
    return popcount(k.high & keep) + 3 * popcount(k.three & keep) + 4 * popcount(k.four & keep);
}

const size_t STRETCH = TEXT_STRETCH;
static_assert(STRETCH == 64, "the kinds of a stretch fill one 64-bit word");

// n bytes, at most two stretches, copied a stretch at a time without a loop
// (whose varying count the CPU would mispredict): the reads and the writes
// reach up to a stretch past the n bytes.
ALWAYS_INLINE void copy_segment(unsigned char *o, const unsigned char *p, size_t n)
{
    std::memcpy(o, p, STRETCH);
    if (n > STRETCH)
        std::memcpy(o + STRETCH, p + STRETCH, STRETCH);
}

// The stretch at p with each byte that `high` marks as its two UTF-8 bytes;
// one byte at a time.
inline void latin1_bytes(unsigned char *o, const unsigned char *p, uint64_t high)
{
    size_t from = 0;
    while (high != 0) {
        size_t at = first(high);
        copy_segment(o, p + from, at - from);
        o += at - from;
        o[0] = static_cast<unsigned char>(0xC0 | (p[at] >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (p[at] & 0x3F));
        o += 2;
        from = at + 1;
        high &= high - 1;
    }
    copy_segment(o, p + from, STRETCH - from);
}

} // namespace

#endif
