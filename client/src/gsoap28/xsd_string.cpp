// Serializer of xsd:string for the contract. gSOAP 2.8 writes line feeds raw,
// writes 0x80-0x9F and control bytes as character references and writes an
// empty string as a self-closing tag. The service expects "&amp;", "&lt;",
// "&gt;", "&#xD;" and "&#xA;" as the only references, every byte 0x80-0xFF as
// the UTF-8 form of its Latin-1 character, and an empty element as a start
// tag followed by an end tag. Reading is left to the runtime.
#include "soapH.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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

// What each byte becomes in element content: its form, padded to 8 bytes so
// that it is always stored whole, and the length that counts. A plain byte
// goes as it is (the terminator is not plain: it ends the text).
struct Escapes {
    uint64_t form[256];
    unsigned char length[256];
    bool plain[256];
    constexpr Escapes() : form(), length(), plain()
    {
        for (int i = 0; i < 256; ++i) {
            unsigned char c = static_cast<unsigned char>(i);
            unsigned char bytes[8] = {};
            unsigned char n = 0;
            const char *ref = reference_for(c);
            if (c >= 0x80) {
                bytes[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else if (ref != nullptr) {
                while (ref[n] != '\0') {
                    bytes[n] = static_cast<unsigned char>(ref[n]);
                    ++n;
                }
            } else {
                bytes[n++] = c;
            }
            // Little-endian order in the word: stored with memcpy, the bytes
            // come out in this order on little-endian machines; the others
            // get the word as bytes below.
            uint64_t word = 0;
            for (int k = 7; k >= 0; --k)
                word = word << 8 | bytes[k];
            form[i] = word;
            length[i] = n;
            plain[i] = c != 0 && c < 0x80 && ref == nullptr;
        }
    }
};
constexpr Escapes ESCAPES;

const size_t FORM_BYTES = sizeof(uint64_t);

// Stores the padded form of c at o; returns its length.
inline size_t put_form(char *o, unsigned char c)
{
    uint64_t word = ESCAPES.form[c];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(o, &word, FORM_BYTES);
#else
    for (size_t k = 0; k < FORM_BYTES; ++k)
        o[k] = static_cast<char>(word >> (8 * k));
#endif
    return ESCAPES.length[c];
}

// The text is scanned 16 bytes at a time: with SSE2 (every x86-64) by vector
// compares, elsewhere byte by byte through the table.
const size_t BLOCK = 16;

#if defined(__SSE2__)

inline __m128i ones_of(char c)
{
    return _mm_set1_epi8(c);
}

// Bit i set when byte i of the block needs a reference or the UTF-8 step.
inline unsigned special_mask(const unsigned char *p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i refs = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, ones_of('&')), _mm_cmpeq_epi8(v, ones_of('<'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ones_of('>')), _mm_cmpeq_epi8(v, ones_of('\r'))),
                     _mm_cmpeq_epi8(v, ones_of('\n'))));
    // The sign bit of each byte marks 0x80-0xFF.
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(refs, v)));
}

// Bytes that the escaped forms add over the plain length of [p, end).
size_t added_bytes(const unsigned char *p, const unsigned char *end)
{
    __m128i sums = _mm_setzero_si128();
    for (; static_cast<size_t>(end - p) >= BLOCK; p += BLOCK) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // "&amp;", "&#xD;", "&#xA;" add 4 bytes, "&lt;", "&gt;" 3, UTF-8 1.
        __m128i four = _mm_or_si128(_mm_cmpeq_epi8(v, ones_of('&')),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, ones_of('\r')), _mm_cmpeq_epi8(v, ones_of('\n'))));
        __m128i three = _mm_or_si128(_mm_cmpeq_epi8(v, ones_of('<')), _mm_cmpeq_epi8(v, ones_of('>')));
        __m128i one = _mm_cmplt_epi8(v, _mm_setzero_si128());
        __m128i added = _mm_or_si128(_mm_and_si128(four, ones_of(4)),
                                     _mm_or_si128(_mm_and_si128(three, ones_of(3)), _mm_and_si128(one, ones_of(1))));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(added, _mm_setzero_si128()));
    }
    size_t added = static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    for (; p < end; ++p)
        added += ESCAPES.length[*p] - 1u;
    return added;
}

#else

inline unsigned special_mask(const unsigned char *p)
{
    unsigned mask = 0;
    for (size_t i = 0; i < BLOCK; ++i)
        if (!ESCAPES.plain[p[i]])
            mask |= 1u << i;
    return mask;
}

size_t added_bytes(const unsigned char *p, const unsigned char *end)
{
    size_t added = 0;
    for (; p < end; ++p)
        added += ESCAPES.length[*p] - 1u;
    return added;
}

#endif

// Length of the run of plain bytes that starts at p.
size_t plain_run(const unsigned char *p, const unsigned char *end)
{
    const unsigned char *q = p;
    for (; static_cast<size_t>(end - q) >= BLOCK; q += BLOCK) {
        unsigned mask = special_mask(q);
        if (mask != 0)
            return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctz(mask));
    }
    while (q < end && ESCAPES.plain[*q])
        ++q;
    return static_cast<size_t>(q - p);
}

// Where the send pass writes: the runtime's own send buffer, which the
// runtime hands to its send hook when full, or, when the runtime sends every
// piece at once, a local buffer handed over the same way. Pieces are the
// runtime's buffer size, or longer for long plain runs, so that the send
// hook sees few and large pieces.
struct Output {
    struct soap *soap;
    char *data;
    size_t used;
    size_t size;
    bool runtime_buffer;
    bool direct; // long plain runs may go out without a copy
};

// Room that one block may take: every byte a 5-byte reference, and the
// padding of the last store.
const size_t BLOCK_ROOM = 5 * BLOCK + BLOCK;

// Plain blocks in a row after which the run is measured and sent whole.
const size_t LONG_RUN_BLOCKS = 16;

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
    return soap_flush_raw(out->soap, out->data, n);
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

int escape_into(Output *out, const unsigned char *p, const unsigned char *end)
{
    char *const data = out->data;
    size_t used = out->used;
    size_t plain_blocks = 0;
    // Two blocks ahead, so that the stores of a block may read past it.
    while (static_cast<size_t>(end - p) >= 2 * BLOCK) {
        if (out->size - used < BLOCK_ROOM) {
            out->used = used;
            if (hand_over(out))
                return out->soap->error;
            used = out->used;
        }
        unsigned mask = special_mask(p);
        if (mask == 0) {
            std::memcpy(data + used, p, BLOCK);
            used += BLOCK;
            p += BLOCK;
            if (++plain_blocks == LONG_RUN_BLOCKS) {
                plain_blocks = 0;
                size_t run = plain_run(p, end);
                out->used = used;
                if (put_plain(out, p, run))
                    return out->soap->error;
                used = out->used;
                p += run;
            }
            continue;
        }
        plain_blocks = 0;
        // Each special byte: the plain bytes before it with one 16-byte
        // store (what it writes past them is written over next), then its
        // padded form.
        size_t from = 0;
        do {
            size_t k = static_cast<size_t>(__builtin_ctz(mask));
            std::memcpy(data + used, p + from, BLOCK);
            used += k - from;
            used += put_form(data + used, p[k]);
            from = k + 1;
            mask &= mask - 1;
        } while (mask != 0);
        std::memcpy(data + used, p + from, BLOCK);
        used += BLOCK - from;
        p += BLOCK;
    }
    for (; p < end; ++p) {
        if (out->size - used < FORM_BYTES) {
            out->used = used;
            if (hand_over(out))
                return out->soap->error;
            used = out->used;
        }
        used += put_form(data + used, *p);
    }
    out->used = used;
    return SOAP_OK;
}

// The inventory document can be large and is produced twice. The counting
// pass only adds up the escaped length; the send pass escapes straight into
// the runtime's send buffer. Neither passes the content through the send
// filter, which only concerns the envelope's end.
int write_content(struct soap *soap, const char *s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + std::strlen(s);
    if (soap->mode & SOAP_IO_LENGTH) {
        soap->count += static_cast<size_t>(end - p) + added_bytes(p, end);
        return SOAP_OK;
    }
    int io = soap->mode & SOAP_IO;
    if (io == SOAP_IO_FLUSH) {
        char local[SOAP_BUFLEN];
        Output out = {soap, local, 0, sizeof local, false, false};
        if (escape_into(&out, p, end))
            return soap->error;
        return hand_over(&out);
    }
    Output out = {soap, soap->buf, soap->bufidx, sizeof soap->buf, true, io == SOAP_IO_BUFFER};
    if (escape_into(&out, p, end))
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
