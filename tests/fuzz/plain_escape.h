// The element content of a text as the service expects it, written one byte
// at a time and apart from the agent's own tables, so that the request
// fuzzer and the string serializer's unit test hold the text kernels to an
// independent account of the escaped form.
#ifndef CLIENT_FUZZ_PLAIN_ESCAPE_H
#define CLIENT_FUZZ_PLAIN_ESCAPE_H

#include <string>

// The five references, every byte 0x80-0xFF as the UTF-8 form of its
// Latin-1 character, every other byte as it is; the text ends at its first
// NUL byte.
inline std::string reference_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == 0)
            break;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#xD;"; break;
        case '\n': out += "&#xA;"; break;
        default:
            if (c >= 0x80) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

#endif
