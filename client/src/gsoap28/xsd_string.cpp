// Serializer of xsd:string for the contract. gSOAP 2.8 writes line feeds raw,
// writes 0x80-0x9F and control bytes as character references and writes an
// empty string as a self-closing tag. The service expects "&amp;", "&lt;",
// "&gt;", "&#xD;" and "&#xA;" as the only references, every byte 0x80-0xFF as
// the UTF-8 form of its Latin-1 character, and an empty element as a start
// tag followed by an end tag. Reading is left to the runtime.
#include "soapH.h"

#include <cstring>

namespace {

// Escape form of an ASCII byte, or null when it goes as it is.
const char *reference_for(unsigned char c)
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

// Bytes that go as they are (the terminator does not).
struct PlainBytes {
    bool plain[256];
    PlainBytes()
    {
        for (int c = 0; c < 256; ++c)
            plain[c] = c != 0 && c < 0x80 && reference_for(static_cast<unsigned char>(c)) == nullptr;
    }
};
const PlainBytes PLAIN;

// The inventory document can be large and is produced twice (counting pass
// and real send): long runs of plain bytes go out in one piece, everything
// else through a local buffer.
int write_content(struct soap *soap, const char *s)
{
    const size_t BUFFER_SIZE = 16384;
    const size_t LONG_RUN = 512;
    const size_t LONGEST_ESCAPE = 5; // "&amp;", "&#xD;", "&#xA;"; UTF-8 takes 2
    char buffer[BUFFER_SIZE];
    size_t used = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        const unsigned char *run = p;
        while (PLAIN.plain[*p])
            ++p;
        size_t length = static_cast<size_t>(p - run);
        if (used + length + LONGEST_ESCAPE > BUFFER_SIZE || length >= LONG_RUN) {
            if (used > 0 && soap_send_raw(soap, buffer, used))
                return soap->error;
            used = 0;
        }
        if (length >= LONG_RUN) {
            if (soap_send_raw(soap, reinterpret_cast<const char *>(run), length))
                return soap->error;
        } else {
            std::memcpy(buffer + used, run, length);
            used += length;
        }
        unsigned char c = *p;
        if (c == 0)
            break;
        ++p;
        if (c >= 0x80) {
            buffer[used++] = static_cast<char>(0xC0 | (c >> 6));
            buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            const char *ref = reference_for(c);
            size_t n = std::strlen(ref);
            std::memcpy(buffer + used, ref, n);
            used += n;
        }
    }
    if (used > 0 && soap_send_raw(soap, buffer, used))
        return soap->error;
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
