// The counting pass and the send pass, written once for every kernel. A
// kernel L gives the kinds of the bytes of one block of L::WIDTH bytes
// (L::block, reading L::ALIGNMENT-aligned blocks when the counting pass
// reads past the text) and the UTF-8 form of a stretch's Latin-1 bytes
// (L::latin1); its file instantiates measure<L> and escape<L> with its own
// CPU flags.
#ifndef CLIENT_TEXT_PASSES_TEMPLATES_H
#define CLIENT_TEXT_PASSES_TEMPLATES_H

#include "kinds.h"

// Internal linkage, as in kinds.h.
namespace {

// The counting pass: the length of the escaped text, and where it ends.
// Vector blocks are read aligned, the first one from before the text.
template <class L> READS_WHOLE_BLOCKS size_t measure(const unsigned char *s, const unsigned char **end)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(s);
    unsigned skip = static_cast<unsigned>(start % L::ALIGNMENT);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(start - skip);
    Kinds k = L::block(p);
    uint64_t counted = ~below(skip);
    size_t extra = 0;
    if ((k.end & counted) == 0) {
        extra += added(k, counted);
        counted = ~uint64_t(0);
        for (;;) {
            p += L::WIDTH;
            k = L::block(p);
            if (k.end != 0)
                break;
            extra += added(k, counted);
        }
    }
    unsigned at = first(k.end & counted);
    extra += added(k, counted & below(at));
    *end = p + at;
    return static_cast<size_t>(*end - s) + extra;
}

template <class L> ALWAYS_INLINE Kinds stretch_kinds(const unsigned char *p)
{
    Kinds k = {0, 0, 0, 0};
    for (size_t i = 0; i < STRETCH; i += L::WIDTH) {
        Kinds b = L::block(p + i);
        k.high |= b.high << i;
        k.three |= b.three << i;
        k.four |= b.four << i;
        k.end |= b.end << i;
    }
    return k;
}

inline unsigned char *put_form(unsigned char *o, unsigned char c)
{
    std::memcpy(o, FORMS.form[c], sizeof FORMS.form[c]);
    return o + FORMS.length[c];
}

// Latin-1 bytes of a stretch with references up to which each goes out as
// its own form beside them, rather than the whole stretch in its UTF-8 form.
const unsigned FEW_LATIN1 = 4;

// The first `to` bytes of the stretch at p. Without references it goes out
// whole, as it is or in its UTF-8 form; otherwise the bytes between
// references come from the one or the other (with few Latin-1 bytes, those
// are stored whole like the references). Reads up to a stretch past the
// stretch, writes up to a stretch past the output.
template <class L> ALWAYS_INLINE unsigned char *escape_stretch(unsigned char *o, const unsigned char *p, const Kinds &k,
                                                               unsigned to)
{
    uint64_t keep = below(to);
    uint64_t refs = (k.three | k.four) & keep;
    uint64_t high = k.high & keep;
    if (refs == 0) {
        if (high == 0)
            std::memcpy(o, p, STRETCH);
        else
            L::latin1(o, p, high);
        return o + to + popcount(high);
    }
    size_t from = 0;
    if (popcount(high) <= FEW_LATIN1) {
        uint64_t formed = refs | high;
        do {
            unsigned at = first(formed);
            std::memcpy(o, p + from, STRETCH);
            o += at - from;
            o = put_form(o, p[at]);
            from = at + 1;
            formed &= formed - 1;
        } while (formed != 0);
        std::memcpy(o, p + from, STRETCH);
        return o + (to - from);
    }
    // Positions in the UTF-8 form.
    alignas(32) unsigned char wide[4 * STRETCH];
    L::latin1(wide, p, high);
    do {
        unsigned at = first(refs);
        size_t upto = at + popcount(high & before(at));
        copy_segment(o, wide + from, upto - from);
        o += upto - from;
        o = put_form(o, p[at]);
        from = upto + 1;
        refs &= refs - 1;
    } while (refs != 0);
    size_t upto = to + popcount(high);
    copy_segment(o, wide + from, upto - from);
    return o + (upto - from);
}

// Length of the run of plain bytes that starts at p, in whole stretches
// before end.
template <class L> ALWAYS_INLINE size_t plain_run(const unsigned char *p, const unsigned char *end)
{
    const unsigned char *q = p;
    for (; static_cast<size_t>(end - q) >= STRETCH; q += STRETCH) {
        Kinds k = stretch_kinds<L>(q);
        uint64_t special = k.high | k.three | k.four | k.end;
        if (special != 0)
            return static_cast<size_t>(q - p) + first(special);
    }
    return static_cast<size_t>(q - p);
}

// Makes room for one stretch.
ALWAYS_INLINE int room_for_stretch(TextOutput *out, unsigned char *o)
{
    out->used = static_cast<size_t>(o - out->data);
    if (out->size - out->used >= TEXT_STRETCH_ROOM)
        return 0;
    return out->hand_over(out);
}

// Plain stretches in a row after which the run is measured and handed to
// the output whole.
const size_t LONG_RUN_STRETCHES = 4;

// The send pass over the text [p, end), which the terminator ends: whole
// stretches while their reads stay in the text, the rest from a copy with
// room for those reads. Stops at the first terminator.
template <class L> int escape(TextOutput *out, const unsigned char *p, const unsigned char *end)
{
    unsigned char *o = out->data + out->used;
    size_t plain_stretches = 0;
    while (static_cast<size_t>(end - p) >= 2 * STRETCH) {
        if (int status = room_for_stretch(out, o))
            return status;
        o = out->data + out->used;
        Kinds k = stretch_kinds<L>(p);
        if ((k.high | k.three | k.four | k.end) == 0) {
            std::memcpy(o, p, STRETCH);
            o += STRETCH;
            p += STRETCH;
            if (++plain_stretches == LONG_RUN_STRETCHES) {
                plain_stretches = 0;
                size_t run = plain_run<L>(p, end);
                out->used = static_cast<size_t>(o - out->data);
                if (int status = out->put_plain(out, p, run))
                    return status;
                o = out->data + out->used;
                p += run;
            }
            continue;
        }
        plain_stretches = 0;
        if (k.end != 0) {
            out->used = static_cast<size_t>(escape_stretch<L>(o, p, k, first(k.end)) - out->data);
            return 0;
        }
        o = escape_stretch<L>(o, p, k, STRETCH);
        p += STRETCH;
    }
    unsigned char last[3 * STRETCH] = {};
    std::memcpy(last, p, static_cast<size_t>(end - p));
    for (const unsigned char *q = last;; q += STRETCH) {
        if (int status = room_for_stretch(out, o))
            return status;
        o = out->data + out->used;
        Kinds k = stretch_kinds<L>(q);
        if (k.end != 0) {
            out->used = static_cast<size_t>(escape_stretch<L>(o, q, k, first(k.end)) - out->data);
            return 0;
        }
        o = escape_stretch<L>(o, q, k, STRETCH);
    }
}

} // namespace

#endif
