// Serializer of xsd:string for the contract. gSOAP 2.8 writes line feeds raw,
// writes 0x80-0x9F and control bytes as character references and writes an
// empty string as a self-closing tag. The service expects "&amp;", "&lt;",
// "&gt;", "&#xD;" and "&#xA;" as the only references, every byte 0x80-0xFF as
// the UTF-8 form of its Latin-1 character (text/reference.h), and an empty
// element as a start tag followed by an end tag. Reading is left to the
// runtime.
//
// The inventory document can be large, and the runtime writes every message
// twice: once to count its bytes for Content-Length, once onto the
// connection. Both passes are the text passes of the kernel that the CPU
// gets (text/): the counting pass only adds up the escaped bytes, the send
// pass writes the escaped text into the output kept here (below).
#include "gsoap28/text/text_passes.h"

#include "soapH.h"

#include <cstring>

namespace {

// Where the send pass writes: the runtime's own send buffer, which the
// runtime hands to its send hook when full, or, when the runtime sends every
// piece at once, a local buffer handed over the same way. Pieces are the
// runtime's buffer size, or longer for long plain runs, so that the send
// hook sees few and large pieces.
struct Output {
    TextOutput text;
    struct soap *soap;
    bool runtime_buffer;
    bool direct; // long plain runs may go out without a copy
};

static_assert(SOAP_BUFLEN >= TEXT_STRETCH_ROOM, "the runtime's buffer holds a stretch");

// Longest piece of a plain run sent from the document itself.
const size_t LONGEST_PIECE = 16 * SOAP_BUFLEN;

Output *output_of(TextOutput *text)
{
    return static_cast<Output *>(text->owner);
}

int hand_over(TextOutput *text)
{
    Output *out = output_of(text);
    if (text->used == 0)
        return SOAP_OK;
    size_t n = text->used;
    text->used = 0;
    if (out->runtime_buffer) {
        out->soap->bufidx = n;
        return soap_flush(out->soap);
    }
    return soap_flush_raw(out->soap, reinterpret_cast<const char *>(text->data), n);
}

// Plain bytes, known to need no escape: copied into the output, or, once the
// output has been handed over, sent from the document itself in pieces of at
// least the output's size.
int put_plain(TextOutput *text, const unsigned char *p, size_t n)
{
    Output *out = output_of(text);
    while (n > 0) {
        if (out->direct && text->used == 0 && n >= text->size) {
            size_t piece = n < LONGEST_PIECE ? n : LONGEST_PIECE;
            if (soap_flush_raw(out->soap, reinterpret_cast<const char *>(p), piece))
                return out->soap->error;
            p += piece;
            n -= piece;
            continue;
        }
        size_t k = text->size - text->used;
        if (k > n)
            k = n;
        std::memcpy(text->data + text->used, p, k);
        text->used += k;
        p += k;
        n -= k;
        if (text->used == text->size && hand_over(text))
            return out->soap->error;
    }
    return SOAP_OK;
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
    (void)text_kernel().measure(text, &end);
    return end;
}

// Neither pass passes the content through the send filter, which only
// concerns the envelope's end.
int write_content(struct soap *soap, const char *s)
{
    const unsigned char *text = reinterpret_cast<const unsigned char *>(s);
    const TextKernel &kernel = text_kernel();
    if (soap->mode & SOAP_IO_LENGTH) {
        const unsigned char *end = nullptr;
        soap->count += kernel.measure(text, &end);
        last_measured = {soap, text, end};
        return SOAP_OK;
    }
    const unsigned char *end = end_of(soap, text);
    int io = soap->mode & SOAP_IO;
    if (io == SOAP_IO_FLUSH) {
        unsigned char local[SOAP_BUFLEN];
        Output out = {{local, 0, sizeof local, nullptr, hand_over, put_plain}, soap, false, false};
        out.text.owner = &out;
        if (kernel.escape(&out.text, text, end))
            return soap->error;
        return hand_over(&out.text);
    }
    Output out = {{reinterpret_cast<unsigned char *>(soap->buf), soap->bufidx, sizeof soap->buf, nullptr, hand_over,
                   put_plain},
                  soap, true, io == SOAP_IO_BUFFER};
    out.text.owner = &out;
    if (kernel.escape(&out.text, text, end))
        return soap->error;
    soap->bufidx = out.text.used;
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
