// Serializer of xsd:string for the contract. gSOAP 2.8 writes line feeds raw,
// writes 0x80-0x9F and control bytes as character references and writes an
// empty string as a self-closing tag. The service expects "&amp;", "&lt;",
// "&gt;", "&#xD;" and "&#xA;" as the only references, every byte 0x80-0xFF as
// the UTF-8 form of its Latin-1 character, and an empty element as a start
// tag followed by an end tag. Reading is left to the runtime.
//
// The inventory document can be large, and the runtime writes every message
// twice: once to count its bytes for Content-Length, once onto the
// connection. Both passes see the text through bit masks of the kinds of its
// bytes (which take a reference, which the UTF-8 step, where the text ends),
// made 32 bytes at a time with AVX2 or 16 with SSE2, as the CPU has them when
// the first text is written, and byte by byte elsewhere. The counting pass
// only adds up the masks' bits; the send pass copies plain bytes, converts
// Latin-1 bytes with a byte shuffle (SSSE3, 16 at a time) and stores each
// reference whole (and each Latin-1 byte, where a stretch has few).
#include "soapH.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

#define ALWAYS_INLINE __attribute__((always_inline)) inline
// The counting pass reads whole aligned blocks up to the one where the text
// ends: a block never crosses a page, so the bytes read beside the text are
// mapped, but they lie outside it, which the address checker would report.
// So neither it nor the reading of a block is checked (the send pass reads
// blocks only inside the text).
#define READS_WHOLE_BLOCKS __attribute__((no_sanitize("address")))

// Escape form of an ASCII byte, or null when it goes as it is.
constexpr const char *reference_for(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#xD;";
    case '\n': return "&#xA;";
    default: return nullptr;
    }
}

// The forms of the bytes that do not go as they are, by byte: the
// references, and the UTF-8 forms of 0x80-0xFF. Each is padded to 8 bytes so
// that it is always stored whole; the length counts.
struct Forms {
    unsigned char form[256][8];
    unsigned char length[256];
    constexpr Forms() : form(), length()
    {
        for (unsigned c = 0; c < 256; ++c) {
            const char *ref = reference_for(static_cast<unsigned char>(c));
            unsigned char n = 0;
            if (c >= 0x80) {
                form[c][n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                form[c][n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            for (; ref != nullptr && ref[n] != '\0'; ++n)
                form[c][n] = static_cast<unsigned char>(ref[n]);
            length[c] = n;
        }
    }
};
constexpr Forms FORMS;

inline unsigned char *put_form(unsigned char *o, unsigned char c)
{
    std::memcpy(o, FORMS.form[c], sizeof FORMS.form[c]);
    return o + FORMS.length[c];
}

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

// The send pass works on stretches of 64 bytes, whose kinds fit in one word.
const size_t STRETCH = 64;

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

#if defined(__SSE2__)

#define TARGET_SSSE3 __attribute__((target("ssse3,popcnt")))
#define TARGET_AVX2 __attribute__((target("avx2,popcnt")))

inline uint64_t bits16(__m128i marks)
{
    return static_cast<uint16_t>(_mm_movemask_epi8(marks));
}

inline __m128i equal16(__m128i v, char c)
{
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// 16 bytes at a time with SSE2, which every x86-64 CPU has.
struct Sse2 {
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
    static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_bytes(o, p, high);
    }
};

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
TARGET_SSSE3 inline unsigned char *put_pairs(unsigned char *o, __m128i pairs, unsigned high)
{
    __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i *>(LATIN1_PICKS.pick[high]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(pairs, pick));
    return o + 8 + LATIN1_PICKS.extra[high];
}

// The stretch at p with each byte that `high` marks as its two UTF-8 bytes,
// 16 bytes at a time: 0x80-0xBF become C2 and the byte, 0xC0-0xFF C3 and
// the byte less 0x40. Writes up to 24 bytes past the form.
TARGET_SSSE3 inline void latin1_shuffled(unsigned char *o, const unsigned char *p, uint64_t high)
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

struct Ssse3 : Sse2 {
    TARGET_SSSE3 static void latin1(unsigned char *o, const unsigned char *p, uint64_t high)
    {
        latin1_shuffled(o, p, high);
    }
};

TARGET_AVX2 inline __m256i equal32(__m256i v, char c)
{
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

TARGET_AVX2 inline uint64_t bits32(__m256i marks)
{
    return static_cast<uint32_t>(_mm256_movemask_epi8(marks));
}

// 32 bytes at a time with AVX2.
struct Avx2 : Ssse3 {
    static const size_t WIDTH = 32;
    static const size_t ALIGNMENT = WIDTH;
    TARGET_AVX2 READS_WHOLE_BLOCKS static Kinds block(const unsigned char *p)
    {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        Kinds k;
        k.high = bits32(v);
        k.three = bits32(equal32(_mm256_or_si256(v, _mm256_set1_epi8(2)), '>'));
        k.four = bits32(_mm256_or_si256(equal32(v, '&'), _mm256_or_si256(equal32(v, '\r'), equal32(v, '\n'))));
        k.end = bits32(equal32(v, '\0'));
        return k;
    }
};

#else

// Kinds of the bytes of a block, one byte at a time: the portable way. Bytes
// past the terminator are not read.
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

#endif

// The counting pass: the length of the escaped text, and where it ends.
// Vector blocks are read aligned, the first one from before the text.
template <class L> ALWAYS_INLINE size_t measure(const unsigned char *s, const unsigned char **end)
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

// Where the send pass writes: the runtime's own send buffer, which the
// runtime hands to its send hook when full, or, when the runtime sends every
// piece at once, a local buffer handed over the same way. Pieces are the
// runtime's buffer size, or longer for long plain runs, so that the send
// hook sees few and large pieces.
struct Output {
    struct soap *soap;
    unsigned char *data;
    size_t used;
    size_t size;
    bool runtime_buffer;
    bool direct; // long plain runs may go out without a copy
};

// Room that one stretch may take: every byte a 5-byte reference, and what
// the last stores write beyond.
const size_t STRETCH_ROOM = 6 * STRETCH + STRETCH / 2;

// Plain stretches in a row after which the run is measured and sent whole.
const size_t LONG_RUN_STRETCHES = 4;

// Longest piece of a plain run sent from the document itself.
const size_t LONGEST_PIECE = 16 * SOAP_BUFLEN;

int hand_over(Output *out)
{
    if (out->used == 0)
        return SOAP_OK;
    size_t n = out->used;
    out->used = 0;
    if (out->runtime_buffer) {
        out->soap->bufidx = n;
        return soap_flush(out->soap);
    }
    return soap_flush_raw(out->soap, reinterpret_cast<const char *>(out->data), n);
}

// Makes room for one stretch.
inline int room_for_stretch(Output *out, unsigned char *o)
{
    out->used = static_cast<size_t>(o - out->data);
    if (out->size - out->used >= STRETCH_ROOM)
        return SOAP_OK;
    return hand_over(out);
}

// Plain bytes, known to need no escape: copied into the output, or, once the
// output has been handed over, sent from the document itself in pieces of at
// least the output's size.
int put_plain(Output *out, const unsigned char *p, size_t n)
{
    while (n > 0) {
        if (out->direct && out->used == 0 && n >= out->size) {
            size_t piece = n < LONGEST_PIECE ? n : LONGEST_PIECE;
            if (soap_flush_raw(out->soap, reinterpret_cast<const char *>(p), piece))
                return out->soap->error;
            p += piece;
            n -= piece;
            continue;
        }
        size_t k = out->size - out->used;
        if (k > n)
            k = n;
        std::memcpy(out->data + out->used, p, k);
        out->used += k;
        p += k;
        n -= k;
        if (out->used == out->size && hand_over(out))
            return out->soap->error;
    }
    return SOAP_OK;
}

// The send pass over the text [p, end), which the terminator ends: whole
// stretches while their reads stay in the text, the rest from a copy with
// room for those reads. Stops at the first terminator.
template <class L> ALWAYS_INLINE int escape(Output *out, const unsigned char *p, const unsigned char *end)
{
    unsigned char *o = out->data + out->used;
    size_t plain_stretches = 0;
    while (static_cast<size_t>(end - p) >= 2 * STRETCH) {
        if (room_for_stretch(out, o))
            return out->soap->error;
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
                if (put_plain(out, p, run))
                    return out->soap->error;
                o = out->data + out->used;
                p += run;
            }
            continue;
        }
        plain_stretches = 0;
        if (k.end != 0) {
            out->used = static_cast<size_t>(escape_stretch<L>(o, p, k, first(k.end)) - out->data);
            return SOAP_OK;
        }
        o = escape_stretch<L>(o, p, k, STRETCH);
        p += STRETCH;
    }
    unsigned char last[3 * STRETCH] = {};
    std::memcpy(last, p, static_cast<size_t>(end - p));
    for (const unsigned char *q = last;; q += STRETCH) {
        if (room_for_stretch(out, o))
            return out->soap->error;
        o = out->data + out->used;
        Kinds k = stretch_kinds<L>(q);
        if (k.end != 0) {
            out->used = static_cast<size_t>(escape_stretch<L>(o, q, k, first(k.end)) - out->data);
            return SOAP_OK;
        }
        o = escape_stretch<L>(o, q, k, STRETCH);
    }
}

// The passes for the CPU at hand.
typedef size_t (*Measure)(const unsigned char *s, const unsigned char **end);
typedef int (*Escape)(Output *out, const unsigned char *p, const unsigned char *end);
struct Passes {
    Measure measure;
    Escape escape;
};

#if defined(__SSE2__)

READS_WHOLE_BLOCKS size_t measure_sse2(const unsigned char *s, const unsigned char **end)
{
    return measure<Sse2>(s, end);
}

int escape_sse2(Output *out, const unsigned char *p, const unsigned char *end)
{
    return escape<Sse2>(out, p, end);
}

TARGET_SSSE3 int escape_ssse3(Output *out, const unsigned char *p, const unsigned char *end)
{
    return escape<Ssse3>(out, p, end);
}

TARGET_AVX2 READS_WHOLE_BLOCKS size_t measure_avx2(const unsigned char *s, const unsigned char **end)
{
    return measure<Avx2>(s, end);
}

TARGET_AVX2 int escape_avx2(Output *out, const unsigned char *p, const unsigned char *end)
{
    return escape<Avx2>(out, p, end);
}

Passes passes_for_cpu()
{
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return {measure_avx2, escape_avx2};
    if (__builtin_cpu_supports("ssse3"))
        return {measure_sse2, escape_ssse3};
    return {measure_sse2, escape_sse2};
}

#else

size_t measure_bytes(const unsigned char *s, const unsigned char **end)
{
    return measure<Bytes>(s, end);
}

int escape_bytes(Output *out, const unsigned char *p, const unsigned char *end)
{
    return escape<Bytes>(out, p, end);
}

Passes passes_for_cpu()
{
    return {measure_bytes, escape_bytes};
}

#endif

const Passes &passes()
{
    static const Passes chosen = passes_for_cpu();
    return chosen;
}

// Where the counting pass found the end of the text it measured last. The
// send pass of the same message follows it and takes the end from here
// rather than looking for it again; any other text is measured anew.
struct Measured {
    const struct soap *soap;
    const unsigned char *text;
    const unsigned char *end;
};
thread_local Measured last_measured;

const unsigned char *end_of(struct soap *soap, const unsigned char *text)
{
    Measured m = last_measured;
    last_measured = Measured();
    if (m.soap == soap && m.text == text && *m.end == '\0')
        return m.end;
    const unsigned char *end = nullptr;
    (void)passes().measure(text, &end);
    return end;
}

// Neither pass passes the content through the send filter, which only
// concerns the envelope's end.
int write_content(struct soap *soap, const char *s)
{
    const unsigned char *text = reinterpret_cast<const unsigned char *>(s);
    if (soap->mode & SOAP_IO_LENGTH) {
        const unsigned char *end = nullptr;
        soap->count += passes().measure(text, &end);
        last_measured = {soap, text, end};
        return SOAP_OK;
    }
    const unsigned char *end = end_of(soap, text);
    int io = soap->mode & SOAP_IO;
    if (io == SOAP_IO_FLUSH) {
        unsigned char local[SOAP_BUFLEN];
        Output out = {soap, local, 0, sizeof local, false, false};
        if (passes().escape(&out, text, end))
            return soap->error;
        return hand_over(&out);
    }
    Output out = {soap, reinterpret_cast<unsigned char *>(soap->buf), soap->bufidx, sizeof soap->buf, true,
                  io == SOAP_IO_BUFFER};
    if (passes().escape(&out, text, end))
        return soap->error;
    soap->bufidx = out.used;
    return SOAP_OK;
}

} // namespace

void soap_default_xsd__string(struct soap *soap, char **a)
{
    (void)soap;
    *a = nullptr;
}

void soap_serialize_xsd__string(struct soap *soap, char *const *a)
{
    (void)soap_reference(soap, *a, SOAP_TYPE_xsd__string);
}

const char *soap_xsd__string2s(struct soap *soap, char *s)
{
    (void)soap;
    return s;
}

int soap_s2xsd__string(struct soap *soap, const char *s, char **a)
{
    return soap_s2char(soap, s, a, 1, 0, -1, nullptr);
}

int soap_out_xsd__string(struct soap *soap, const char *tag, int id, char *const *a, const char *type)
{
    id = soap_element_id(soap, tag, id, *a, nullptr, 0, type, SOAP_TYPE_xsd__string, nullptr);
    if (id < 0)
        return soap->error;
    if (soap_element_begin_out(soap, tag, id, type) || write_content(soap, *a))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

char **soap_in_xsd__string(struct soap *soap, const char *tag, char **a, const char *type)
{
    return soap_instring(soap, tag, a, type, SOAP_TYPE_xsd__string, 1, 0, -1, nullptr);
}
